// What the last daily check of the WAL archive found, for the status card.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace tarvik {

class ArchiveCheck {
  public:
    // The gap's words (archive_gap_text), or none when the archive was whole.
    void record(std::optional<std::string> gap) {
        std::lock_guard lock(mutex_);
        gap_ = std::move(gap);
    }
    std::optional<std::string> gap() const {
        std::lock_guard lock(mutex_);
        return gap_;
    }

    // A fresh base backup asked for after archiving came back: true when one may begin now
    // (none runs, and a failed one was tried at least `retry` ago); it then runs until
    // end_fresh.
    bool begin_fresh(std::chrono::steady_clock::time_point now, std::chrono::minutes retry) {
        std::lock_guard lock(mutex_);
        if (fresh_running_ || (fresh_failed_at_ && now - *fresh_failed_at_ < retry)) {
            return false;
        }
        fresh_running_ = true;
        return true;
    }
    bool fresh_running() const {
        std::lock_guard lock(mutex_);
        return fresh_running_;
    }
    void end_fresh(bool ok, std::chrono::steady_clock::time_point now) {
        std::lock_guard lock(mutex_);
        fresh_running_ = false;
        fresh_failed_at_ = ok ? std::nullopt : std::optional(now);
    }

  private:
    mutable std::mutex mutex_;
    std::optional<std::string> gap_;
    bool fresh_running_ = false;
    std::optional<std::chrono::steady_clock::time_point> fresh_failed_at_;
};

} // namespace tarvik
