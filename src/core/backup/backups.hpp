// Backups: what the program knows of its backup runs between them: how the last one ended and
// the limits the next one runs under. Whether one runs is the maintenance lock's to say.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/result.hpp"

namespace tarvik {

// How long pg_dump waits for a lock on one table before it gives up.
inline constexpr std::chrono::seconds kLockWaitLimit{60};

class Backups {
  public:
    using Clock = std::chrono::steady_clock;

    void set_lock_wait(std::chrono::seconds wait) { lock_wait_ = wait; }
    std::chrono::seconds lock_wait() const { return lock_wait_; }
    // Each step's time limit in place of the one the database's size gives (tests only).
    void set_step_limit(std::chrono::milliseconds limit) {
        std::lock_guard lock(mutex_);
        step_limit_ = limit;
    }
    std::optional<std::chrono::milliseconds> step_limit() const {
        std::lock_guard lock(mutex_);
        return step_limit_;
    }

    // A run that made its dump: a far copy's problem is still shown, but it never holds the
    // schedule back.
    void record_done(std::optional<std::string> far_error, std::string far_plain = {}) {
        std::lock_guard lock(mutex_);
        last_error_ = std::move(far_error);
        last_plain_ = last_error_ ? std::move(far_plain) : std::string();
        last_failure_.reset();
    }
    void record_failed(std::string error, Clock::time_point when = Clock::now()) {
        record_failed(fail(std::move(error)), when);
    }
    void record_failed(Failure failure, Clock::time_point when = Clock::now()) {
        std::lock_guard lock(mutex_);
        last_error_ = std::move(failure.message);
        last_plain_ = std::move(failure.plain);
        last_failure_ = when;
    }
    // Puts both back as they were (tests, and a state carried over).
    void set_last(std::optional<std::string> error, std::optional<Clock::time_point> failure) {
        std::lock_guard lock(mutex_);
        last_error_ = std::move(error);
        last_plain_.clear();
        last_failure_ = failure;
    }
    void clear_error() {
        std::lock_guard lock(mutex_);
        last_error_.reset();
        last_plain_.clear();
    }

    // The last run's problem, for the status card.
    std::optional<std::string> last_error() const {
        std::lock_guard lock(mutex_);
        return last_error_;
    }
    // The owner's sentence of that problem, when it has one of the program's own.
    std::string last_plain() const {
        std::lock_guard lock(mutex_);
        return last_plain_;
    }
    // When the last run failed, for the schedule's hold after a failure.
    std::optional<Clock::time_point> last_failure() const {
        std::lock_guard lock(mutex_);
        return last_failure_;
    }

  private:
    mutable std::mutex mutex_;
    std::atomic<std::chrono::seconds> lock_wait_{kLockWaitLimit};
    std::optional<std::chrono::milliseconds> step_limit_;
    std::optional<std::string> last_error_;
    std::string last_plain_;
    std::optional<Clock::time_point> last_failure_;
};

} // namespace tarvik
