// The one lock a backup, a restore and every step that stops or moves the server share, so
// none of them cuts another short: a running pg_dump or pg_restore is never ended by a stop.
// A run is marked as begun before it waits for its turn, so a second one of the same kind is
// refused at once and the page can say what runs.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "base/result.hpp"

namespace tarvik {

enum class RunKind { backup, restore };

class MaintenanceLock {
  public:
    // Ends the run (or the hold) it stands for when it goes out of scope.
    class Run {
      public:
        Run(Run&& other) noexcept;
        Run& operator=(Run&& other) noexcept;
        Run(const Run&) = delete;
        ~Run();

        // Waits for the lock, for a run begun with Wait::later.
        void take_turn() {
            if (!held_.owns_lock()) {
                held_.lock();
            }
        }
        // Gives the lock up while the run stays marked (a step that waits for its own turn
        // follows, as the backup at a restore's end does).
        void end_turn() {
            if (held_.owns_lock()) {
                held_.unlock();
            }
        }

      private:
        friend class MaintenanceLock;
        void release();
        Run(MaintenanceLock& lock, std::optional<RunKind> marked, std::unique_lock<std::mutex> held)
            : lock_(&lock), marked_(marked), held_(std::move(held)) {}
        MaintenanceLock* lock_;
        std::optional<RunKind> marked_;
        std::unique_lock<std::mutex> held_;
    };

    enum class Wait {
        for_others, // the run waits for the one that holds the lock
        not_at_all, // the run gives up when another holds the lock
        later,      // marked only: the run takes its turn when it is ready (Run::take_turn)
    };

    // Begins a run of `kind`: nothing when one of the same kind is already under way, or
    // (with Wait::not_at_all) when another run holds the lock. A second run of a kind is thus
    // refused at once, even while the first still waits for its turn.
    std::optional<Run> try_begin(RunKind kind, Wait wait = Wait::for_others);

    // The lock alone, waited for, for a step that is not a run of its own (a base backup
    // asked for outside a backup run).
    Run hold();

    // Runs `action` holding the lock, only between runs: when one runs (or waits for its
    // turn), it is not waited for and nothing is done; the failure says so, as
    // "A backup is running. " + `what` + " once it has finished." (or "A restore is running.").
    Status between_runs(std::string_view what, const std::function<Status()>& action);

    // A test of a restore: it runs only between runs and never holds the lock, so a backup or
    // a restore is never kept waiting by it; one begun meanwhile (or the lock held) asks it to
    // stop, through stop(). Going away, it ends the test's mark.
    class Test {
      public:
        Test(Test&& other) noexcept
            : lock_(std::exchange(other.lock_, nullptr)), stop_(std::move(other.stop_)) {}
        Test(const Test&) = delete;
        Test& operator=(const Test&) = delete;
        ~Test();
        const std::atomic<bool>& stop() const { return *stop_; }

      private:
        friend class MaintenanceLock;
        Test(MaintenanceLock& lock, std::shared_ptr<std::atomic<bool>> stop)
            : lock_(&lock), stop_(std::move(stop)) {}
        MaintenanceLock* lock_;
        std::shared_ptr<std::atomic<bool>> stop_;
    };
    // Nothing while a backup or a restore runs (or waits for its turn), the lock is held, or
    // another test runs.
    std::optional<Test> try_begin_test();
    bool testing() const;

    bool running(RunKind kind) const;
    // When the backup under way began (its wait for its turn included).
    std::optional<std::chrono::system_clock::time_point> backup_running_since() const;

  private:
    void end(std::optional<RunKind> marked);

    mutable std::mutex state_;
    bool backup_ = false;
    bool restore_ = false;
    std::optional<std::chrono::system_clock::time_point> backup_since_;
    std::shared_ptr<std::atomic<bool>> test_stop_; // while a test of a restore runs
    std::mutex turn_;
};

} // namespace tarvik
