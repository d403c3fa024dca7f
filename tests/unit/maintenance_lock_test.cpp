/*
 * Checks how a MaintenanceLock keeps backups and restores apart. A run has a mark, which shows in
 * running() and refuses a second run of its kind, and a turn, which one holder has at a time and
 * take_turn() blocks for. Dropping the token gives up both, while end_turn() gives up the turn
 * alone.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>

#include "core/common/maintenance_lock.hpp"

namespace tarvik {
namespace {

using namespace std::chrono_literals;
using Wait = MaintenanceLock::Wait;

TEST(MaintenanceLock, ARunIsMarkedUntilItsTokenGoesAndASecondOfItsKindIsRefusedAtOnce) {
    MaintenanceLock lock;
    {
        auto backup = lock.try_begin(RunKind::backup);
        ASSERT_TRUE(backup);
        EXPECT_TRUE(lock.running(RunKind::backup));
        EXPECT_FALSE(lock.running(RunKind::restore));
        EXPECT_TRUE(lock.backup_running_since());
        // Wait::later puts off the turn, so this refusal comes from the first backup's mark.
        EXPECT_FALSE(lock.try_begin(RunKind::backup, Wait::later));
        // A restore is marked beside it, but its turn comes only once the backup ends.
        auto restore = lock.try_begin(RunKind::restore, Wait::later);
        ASSERT_TRUE(restore);
        // take_turn() blocks while the backup has the turn, so it needs a thread of its own; the
        // timeout below shows it still waiting.
        auto waiting = std::async(std::launch::async, [&] { restore->take_turn(); });
        EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
        backup.reset();
        waiting.get();
        EXPECT_FALSE(lock.running(RunKind::backup));
        EXPECT_FALSE(lock.backup_running_since());
        // Given up while still marked: a backup at the restore's end can take its turn.
        restore->end_turn();
        EXPECT_TRUE(lock.running(RunKind::restore));
        // The returned token is a temporary: its mark and turn are gone again at the end of this
        // statement.
        EXPECT_TRUE(lock.try_begin(RunKind::backup, Wait::not_at_all));
    }
    EXPECT_FALSE(lock.running(RunKind::restore));
}

TEST(MaintenanceLock, ARunThatWillNotWaitGivesUpAndLeavesNoMark) {
    MaintenanceLock lock;
    // hold() takes the turn without marking a backup, so the refusal below can only come from the
    // turn.
    auto held = lock.hold();
    EXPECT_FALSE(lock.running(RunKind::backup));
    EXPECT_FALSE(lock.try_begin(RunKind::backup, Wait::not_at_all));
    // A mark left by the refused attempt would turn away later backups on this lock.
    EXPECT_FALSE(lock.running(RunKind::backup));
}

TEST(MaintenanceLock, BetweenRunsActsOnlyWhenNothingRunsOrWaits) {
    struct Case {
        const char* what;
        std::function<std::optional<MaintenanceLock::Run>(MaintenanceLock&)> busy;
        std::string says; // empty: the action runs
    };
    const Case cases[] = {
        {"nothing runs", [](MaintenanceLock&) { return std::optional<MaintenanceLock::Run>(); },
         ""},
        {"the lock is held",
         [](MaintenanceLock& l) { return std::optional<MaintenanceLock::Run>(l.hold()); },
         "A backup is running. Stop the server once it has finished."},
        {"a backup waits for its turn",
         [](MaintenanceLock& l) { return l.try_begin(RunKind::backup, Wait::later); },
         "A backup is running. Stop the server once it has finished."},
        {"a restore runs", [](MaintenanceLock& l) { return l.try_begin(RunKind::restore); },
         "A restore is running. Stop the server once it has finished."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MaintenanceLock lock;
        // The token must stay in a variable: dropped here, it would free the lock before
        // between_runs() looks.
        auto busy = c.busy(lock);
        int acted = 0;
        // The first argument opens the refusal: "Stop the server" becomes "Stop the server once it
        // has finished."
        auto done = lock.between_runs("Stop the server", [&]() -> Status {
            ++acted;
            return {};
        });
        if (c.says.empty()) {
            EXPECT_TRUE(done);
            EXPECT_EQ(acted, 1);
        } else {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error(), c.says);
            EXPECT_EQ(done.failure().plain, c.says);
            EXPECT_EQ(acted, 0);
        }
    }
}

} // namespace
} // namespace tarvik
