// Restores: whether a restore runs (a second one is refused; the tray's line says so).
#pragma once

#include <atomic>

namespace tarvik {

class Restores {
  public:
    // Marks a restore as started; false when one runs already.
    bool try_start() {
        bool idle = false;
        return running_.compare_exchange_strong(idle, true);
    }
    void finish() { running_ = false; }
    bool running() const { return running_; }

  private:
    std::atomic<bool> running_{false};
};

} // namespace tarvik
