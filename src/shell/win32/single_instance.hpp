// One program per session: the first start holds a named mutex; a later start hands over to
// the first one's window and ends.
#pragma once

#include <windows.h>

namespace tarvik::win32 {

class SingleInstance {
  public:
    SingleInstance();
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // True when another process of the program runs in this session.
    bool another_runs() const { return another_; }
    // Asks the first process to show its window; waits up to a few seconds for its window
    // to exist. Returns whether the request was delivered.
    bool hand_over() const;

  private:
    HANDLE mutex_ = nullptr;
    bool another_ = false;
};

} // namespace tarvik::win32
