// The server's own log files over a month, against a real PostgreSQL 15 through the
// stand-ins. The server runs under libfaketime, whose clock the test moves a day at a time;
// every day a till logs in with a wrong password. The log folder must end with at most seven
// files, each holding only its last day.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "base/text.hpp"
#include "common/standin_env.hpp"
#include "core/server/server_config.hpp"

using namespace tarvik;
using namespace tarvik::testing;
using namespace std::chrono_literals;

namespace {

const fs::path kFakeTime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";

TEST(ServerLogIntegration, AMonthOfWrongPasswordsLeavesAtMostSevenLogFiles) {
    if (!fs::exists(kFakeTime)) {
        GTEST_SKIP() << "libfaketime is not installed (Debian package faketime)";
    }
    StandinEnv env;
    const auto port = free_port();
    const auto data = env.root() / "pos-db";
    ASSERT_TRUE(env.make_cluster(data, port, kSuperPassword, kPosPassword));
    ASSERT_TRUE(env.pg_tool("pg_ctl.exe", {"-D", path_text(data), "-w", "-t", "60", "stop"}));

    // The configuration the install writes, on the server's fake clock.
    ASSERT_TRUE(write_postgresql_conf(data, port));
    const auto clock_file = env.root() / "faketime";
    auto set_day = [&](int day) {
        char text[64];
        std::snprintf(text, sizeof text, "@2026-12-%02d 00:00:30\n", day);
        write_text(clock_file, text);
        fs::permissions(clock_file, fs::perms::owner_read | fs::perms::owner_write |
                                        fs::perms::group_read | fs::perms::others_read);
    };
    set_day(1);
    auto started = run_tool(path_text(pg_tool_path(env.pgsql_dir(), "pg_ctl.exe")),
                            {"-D", path_text(data), "-w", "-t", "60", "start"},
                            {{"LD_PRELOAD", path_text(kFakeTime)},
                             {"FAKETIME_TIMESTAMP_FILE", path_text(clock_file)},
                             {"FAKETIME_NO_CACHE", "1"}});
    ASSERT_TRUE(started && started->ok)
        << (started ? tool_failure_text(*started) : started.error());
    auto shown = env.psql(port, "postgres", kSuperPassword, "postgres",
                          "SELECT current_setting('log_filename') || ' ' || "
                          "current_setting('log_truncate_on_rotation') || ' ' || "
                          "current_setting('log_rotation_age') || ' ' || now()::date");
    ASSERT_TRUE(shown && shown->ok);
    EXPECT_EQ(trim(shown->out), "postgresql-%a.log on 1d 2026-12-01");

    for (int day = 2; day <= 31; ++day) {
        set_day(day);
        // The first failed login wakes the log collector, which starts the new day's file;
        // the second is that day's line.
        for (int i = 0; i < 2; ++i) {
            auto wrong = env.psql(port, "tarvik_pos", "wrong password", "pos", "SELECT 1");
            ASSERT_TRUE(wrong);
            EXPECT_FALSE(wrong->ok);
            std::this_thread::sleep_for(150ms);
        }
    }
    std::this_thread::sleep_for(300ms);

    const auto folder = data / "log";
    auto names = folder_names(folder);
    EXPECT_LE(names.size(), 7u);
    EXPECT_GE(names.size(), 6u) << "the collector did not follow the clock";
    const std::regex weekday_file("postgresql-(Mon|Tue|Wed|Thu|Fri|Sat|Sun)\\.log");
    std::set<int> days;
    for (const auto& name : names) {
        EXPECT_TRUE(std::regex_match(name, weekday_file)) << name;
        // Truncated on each day's rotation: a file holds its day only (and the line that
        // woke the collector on the next day, written just before it turned to the new file).
        std::string text = read_file(folder / name);
        std::set<int> in_file;
        const std::regex stamp("2026-12-(\\d\\d) ");
        for (auto it = std::sregex_iterator(text.begin(), text.end(), stamp);
             it != std::sregex_iterator(); ++it) {
            in_file.insert(std::stoi((*it)[1].str()));
        }
        if (!in_file.empty()) {
            EXPECT_LE(*in_file.rbegin() - *in_file.begin(), 1) << name << ":\n" << text;
        }
        days.insert(in_file.begin(), in_file.end());
    }
    ASSERT_FALSE(days.empty());
    EXPECT_EQ(*days.rbegin(), 31);
    EXPECT_GE(*days.begin(), 24) << "a file older than a week was kept";
}

} // namespace
