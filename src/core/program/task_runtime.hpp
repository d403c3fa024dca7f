// Worker threads for the commands that must not hold up the window, and a thread for
// blocking work.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tarvik {

class TaskRuntime {
  public:
    explicit TaskRuntime(unsigned workers = 4);
    ~TaskRuntime();
    TaskRuntime(const TaskRuntime&) = delete;
    TaskRuntime& operator=(const TaskRuntime&) = delete;

    // Runs the task on a worker thread.
    void spawn(std::function<void()> task);
    // Runs the task on a thread of its own, where blocking for long is fine.
    void spawn_blocking(std::function<void()> task);

  private:
    void work();
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

} // namespace tarvik
