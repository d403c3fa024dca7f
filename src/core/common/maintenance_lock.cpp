/*
 * Makes backups, restores and other exclusive steps take turns, using two mutexes: `turn_` is held
 * for as long as the work lasts, `state_` only briefly, to guard the marks that say what runs. A
 * run sets its mark first and then takes the turn, and its token gives back the turn before the
 * mark. A test of a restore holds the turn only while it begins; after that, a run or hold that
 * starts raises its stop flag.
 */
#include "core/common/maintenance_lock.hpp"

#include <string>
#include <utility>

namespace tarvik {

MaintenanceLock::Run::Run(Run&& other) noexcept
    : lock_(std::exchange(other.lock_, nullptr)),
      marked_(std::exchange(other.marked_, std::nullopt)), held_(std::move(other.held_)) {}

MaintenanceLock::Run& MaintenanceLock::Run::operator=(Run&& other) noexcept {
    if (this != &other) {
        // The run this token stood for ends first; otherwise its mark would stay set and refuse
        // later runs of that kind.
        release();
        lock_ = std::exchange(other.lock_, nullptr);
        marked_ = std::exchange(other.marked_, std::nullopt);
        held_ = std::move(other.held_);
    }
    return *this;
}

MaintenanceLock::Run::~Run() {
    release();
}

void MaintenanceLock::Run::release() {
    // The turn is given up before the mark goes, so a caller that sees no run under way
    // also finds the lock free.
    if (held_.owns_lock()) {
        held_.unlock();
    }
    if (lock_ != nullptr) {
        // With `lock_` emptied, releasing again or releasing a moved-from token does nothing.
        std::exchange(lock_, nullptr)->end(std::exchange(marked_, std::nullopt));
    }
}

std::optional<MaintenanceLock::Run> MaintenanceLock::try_begin(RunKind kind, Wait wait) {
    {
        std::lock_guard lock(state_);
        bool& flag = kind == RunKind::backup ? backup_ : restore_;
        if (flag) {
            return std::nullopt;
        }
        flag = true;
        // Raised before the wait for the turn, so the test can begin to stop while this run is
        // still queued.
        if (test_stop_) {
            test_stop_->store(true);
        }
        if (kind == RunKind::backup) {
            backup_since_ = std::chrono::system_clock::now();
        }
    }
    // Marked from here on: the run ends with the token, whichever way it goes.
    Run run(*this, kind, std::unique_lock(turn_, std::defer_lock));
    if (wait == Wait::for_others) {
        run.held_.lock();
    } else if (wait == Wait::not_at_all && !run.held_.try_lock()) {
        // Returning destroys `run`, whose end() clears the mark set above. That locks `state_`, so
        // the guard's block has to be closed by now.
        return std::nullopt;
    }
    return run;
}

MaintenanceLock::Run MaintenanceLock::hold() {
    {
        std::lock_guard lock(state_);
        if (test_stop_) {
            test_stop_->store(true);
        }
    }
    return Run(*this, std::nullopt, std::unique_lock(turn_));
}

MaintenanceLock::Test::~Test() {
    if (lock_ != nullptr) {
        std::lock_guard lock(lock_->state_);
        // Only the lock's share of the flag goes; the token's own keeps it alive until the token
        // is gone.
        lock_->test_stop_.reset();
    }
}

std::optional<MaintenanceLock::Test> MaintenanceLock::try_begin_test() {
    std::unique_lock turn(turn_, std::try_to_lock);
    std::lock_guard lock(state_);
    // The marks are asked as well as the turn, because a run begun with Wait::later is marked
    // without holding it.
    if (!turn.owns_lock() || backup_ || restore_ || test_stop_) {
        return std::nullopt;
    }
    test_stop_ = std::make_shared<std::atomic<bool>>(false);
    return Test(*this, test_stop_);
}

bool MaintenanceLock::testing() const {
    std::lock_guard lock(state_);
    return test_stop_ != nullptr;
}

Status MaintenanceLock::between_runs(std::string_view what, const std::function<Status()>& action) {
    std::unique_lock turn(turn_, std::try_to_lock);
    // A run waiting for its turn already counts as running: it would start the moment the
    // one before it ends.
    bool busy = !turn.owns_lock() || running(RunKind::backup) || running(RunKind::restore);
    if (busy) {
        // A restore is named first when both kinds are marked.
        std::string run = running(RunKind::restore) ? "A restore" : "A backup";
        return fail_plain(run + " is running. " + std::string(what) + " once it has finished.");
    }
    return action();
}

bool MaintenanceLock::running(RunKind kind) const {
    std::lock_guard lock(state_);
    return kind == RunKind::backup ? backup_ : restore_;
}

std::optional<std::chrono::system_clock::time_point> MaintenanceLock::backup_running_since() const {
    std::lock_guard lock(state_);
    return backup_since_;
}

void MaintenanceLock::end(std::optional<RunKind> marked) {
    if (!marked) {
        return;
    }
    std::lock_guard lock(state_);
    if (*marked == RunKind::backup) {
        backup_ = false;
        backup_since_.reset();
    } else {
        restore_ = false;
    }
}

} // namespace tarvik
