// Times read from outside the program, held to what the system clock can hold: the page's
// moment, the server's start in its lock file (start_switch_test.cpp), a file's write time
// on a share.
#include "base/clock_range.hpp"

#include <gtest/gtest.h>

#include "common/test_support.hpp"
#include "core/program/app.hpp"
#include "core/restore/point_in_time.hpp"

using namespace tarvik;
using namespace tarvik::testing;
using namespace std::chrono;

namespace {

// The clock's first and last whole seconds (libstdc++: 64-bit nanoseconds).
const std::int64_t kFirst =
    ceil<seconds>(system_clock::time_point::min()).time_since_epoch().count();
const std::int64_t kLast =
    floor<seconds>(system_clock::time_point::max()).time_since_epoch().count();

} // namespace

TEST(ClockRange, UnixSecondsBeyondTheClockAreNoTime) {
    struct Case {
        std::string text;
        std::optional<std::int64_t> want;
    };
    const Case cases[] = {
        {"1800000000", 1800000000},
        {" 1800000000\n", 1800000000},
        {"0", 0},
        {std::to_string(kLast), kLast},
        {std::to_string(kLast + 1), std::nullopt},
        {std::to_string(kFirst), kFirst},
        {std::to_string(kFirst - 1), std::nullopt},
        {"9000000000000", std::nullopt}, // a moment the page never offers
        {"9800900699", std::nullopt},
        {"9223372036854775807", std::nullopt},
        {"-9223372036854775808", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+5", std::nullopt},
        {"5s", std::nullopt},
        {"1 2", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = parse_clock_seconds(c.text);
        EXPECT_EQ(got ? std::optional(got->time_since_epoch().count()) : std::nullopt, c.want)
            << c.text;
        if (got) {
            // Every time read can be turned into the clock's own and back.
            EXPECT_EQ(floor<seconds>(system_clock::time_point(*got)), *got);
        }
    }
}

TEST(ClockRange, AFilesWriteTimeIsReckonedInSecondsAndRefusedBeyondTheClock) {
    const sys_seconds t0{seconds(1800000000)};
    const auto edge = sys_seconds(seconds(kLast));
    struct Case {
        const char* what;
        file_clock::time_point when;
        std::optional<sys_seconds> want;
    };
    const Case cases[] = {
        {"an ordinary time", file_clock::from_sys(t0), t0},
        {"the clock's last second", file_clock::from_sys(edge), edge},
        // What a time before 1882 becomes in the file clock's nanoseconds: past the system
        // clock's end once its epoch is added.
        {"the file clock's end", file_clock::time_point::max(), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(file_time_seconds(c.when), c.want) << c.what;
    }
}

TEST(ClockRange, ARestoreToAMomentTheClockCannotHoldIsRefusedBeforeAnythingIsDone) {
    TempDir dir;
    ScriptedTools tools;
    App app{dir / "pgsql", dir / "Tarvik" / "dbserver.json", dir.path(), std::nullopt, tools};
    auto restore_to = [&](const std::string& moment) {
        auto kept = run_moment_restore(
            app.backup_needs(), moment, "pos", [](int, const Status&) {},
            [](std::optional<sys_seconds>) {});
        return kept ? std::string("restored") : kept.error();
    };
    const std::string refused = "Choose a date and a time, or the latest moment.";
    for (const std::string moment : {"9000000000000", "-9000000000000", "9223372037", "later"}) {
        EXPECT_EQ(restore_to(moment), refused) << moment;
    }
    // A moment the clock holds goes on to the checks (here: nothing is installed).
    const std::string last = std::to_string(kLast);
    for (const auto& moment : {std::string("1800000000"), last, std::string("latest")}) {
        EXPECT_NE(restore_to(moment), refused) << moment;
    }
    EXPECT_TRUE(tools.calls().empty());
}
