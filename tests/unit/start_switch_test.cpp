// The WAL switch a minute after a server start: when it is worth a segment, and that each
// start is looked at once. The real server is in
// tests/integration/start_switch_integration_test.cpp.
#include <gtest/gtest.h>

#include <chrono>

#include "base/text.hpp"
#include "common/test_support.hpp"
#include "core/protection/start_switch.hpp"
#include "core/server/server_config.hpp"

using namespace tarvik;
using namespace tarvik::testing;
using namespace std::chrono_literals;

namespace {

const std::string kSeg1 = "000000010000000000000001";
const std::string kSeg2 = "000000010000000000000002";
const std::string kSeg3 = "000000010000000000000003";

// What the server answers right after a quiet restart (as PostgreSQL 15 said it): the stop
// ended segment 1, its checkpoint is segment 2's first record, and no id was handed out.
const std::string kQuietAnswer = kSeg2 + "|160|" + kSeg2 + "|40|0:725|725|" + kSeg1 + "|62|300\n";

WalPosition quiet() {
    auto at = parse_wal_position(kQuietAnswer);
    EXPECT_TRUE(at);
    return at.value_or(WalPosition{});
}

} // namespace

TEST(StartSwitch, ReadsTheServersAnswerOrNothing) {
    WalPosition at = quiet();
    EXPECT_EQ(at.current_segment, kSeg2);
    EXPECT_EQ(at.current_offset, 160u);
    EXPECT_EQ(at.checkpoint_offset, kFirstRecordOffset);
    EXPECT_EQ(at.checkpoint_next_xid, 725u);
    EXPECT_EQ(at.next_xid, 725u);
    EXPECT_EQ(at.last_archived_wal, kSeg1);
    EXPECT_EQ(at.up_seconds, 62);
    EXPECT_EQ(at.checkpoint_timeout_seconds, 300);
    // The epoch of a transaction id counts above its 32 bits.
    auto later = parse_wal_position(kSeg2 + "|160|" + kSeg2 + "|40|2:7|8589934599||5|300");
    ASSERT_TRUE(later);
    EXPECT_EQ(later->checkpoint_next_xid, (2ull << 32) + 7);
    EXPECT_TRUE(later->last_archived_wal.empty());

    for (const std::string& bad : {
             std::string(""),
             kSeg2 + "|160|" + kSeg2 + "|40|0:725|725|" + kSeg1 + "|62",      // a field short
             kSeg2 + "|160|" + kSeg2 + "|40|725|725|" + kSeg1 + "|62|300",    // no epoch
             "0/2000028|160|" + kSeg2 + "|40|0:725|725|" + kSeg1 + "|62|300", // not a name
             kSeg2 + "|-1|" + kSeg2 + "|40|0:725|725|" + kSeg1 + "|62|300",
             kSeg2 + "|160|" + kSeg2 + "|40|0:725|725|pg_wal/x|62|300",
             std::string("ERROR:  permission denied"),
         }) {
        EXPECT_FALSE(parse_wal_position(bad)) << bad;
    }
}

TEST(StartSwitch, SwitchesOnlyWhenSomethingWrittenWaitsUnarchived) {
    struct Case {
        const char* what;
        void (*change)(WalPosition&);
        bool wanted;
    };
    const Case cases[] = {
        {"a quiet restart: only the checkpoint it stopped with", [](WalPosition&) {}, false},
        {"a till wrote after the start", [](WalPosition& at) { at.next_xid += 3; }, true},
        {"a crash start: the checkpoint follows what the segment held before",
         [](WalPosition& at) { at.checkpoint_offset = 0x1a3f68; }, true},
        {"written since, the checkpoint in an earlier segment",
         [](WalPosition& at) {
             at.current_segment = kSeg3;
             at.current_offset = 9000;
         },
         true},
        {"right after a switch", [](WalPosition& at) { at.current_offset = 0; }, false},
        {"the current segment is archived already",
         [](WalPosition& at) {
             at.next_xid += 3;
             at.last_archived_wal = kSeg2;
         },
         false},
        {"a base backup's history file counts as its segment",
         [](WalPosition& at) {
             at.next_xid += 3;
             at.last_archived_wal = kSeg2 + ".00000028.backup";
         },
         false},
        {"never archived, and written to",
         [](WalPosition& at) {
             at.next_xid += 3;
             at.last_archived_wal.clear();
         },
         true},
        {"a new timeline after its history file",
         [](WalPosition& at) {
             at.current_segment = "000000020000000000000002";
             at.checkpoint_segment = at.current_segment;
             at.checkpoint_offset = 0x2000;
             at.last_archived_wal = "00000002.history";
         },
         true},
        {"up longer than checkpoint_timeout: the checkpointer switches by itself",
         [](WalPosition& at) {
             at.next_xid += 3;
             at.up_seconds = 300;
         },
         false},
    };
    for (const auto& c : cases) {
        WalPosition at = quiet();
        c.change(at);
        EXPECT_EQ(switch_wanted(at), c.wanted) << c.what;
    }
}

// The lock file is the server's, but any number may stand in it: a start the clock cannot
// hold is no start, and one at the clock's very end is looked at without overflow.
TEST(StartSwitch, AStartTheClockCannotHoldIsNoStart) {
    TempDir dir;
    const fs::path data = dir / "pos-db";
    fs::create_directories(data);
    ASSERT_TRUE(write_postgresql_conf(data, 7432, Archiving::On));
    const std::int64_t last =
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::time_point::max())
            .time_since_epoch()
            .count();
    struct Case {
        std::string third_line;
        std::optional<std::int64_t> want;
    };
    const Case cases[] = {
        {"1700000000", 1700000000},
        {"9800900699", std::nullopt},
        {std::to_string(last), last},
        {std::to_string(last + 1), std::nullopt},
        {"-9223372036854775808", std::nullopt},
        {"17000000x", std::nullopt},
        {"", std::nullopt},
    };
    Settings settings;
    settings.data_dir = path_text(data);
    settings.port = 7432;
    for (const auto& c : cases) {
        write_text(data / "postmaster.pid",
                   "4242\n" + path_text(data) + "\n" + c.third_line + "\n7432\n");
        EXPECT_EQ(server_start_stamp(data), c.want) << c.third_line;
        ScriptedTools tools;
        StartSwitch start_switch(60s);
        start_switch.after_pass(tools, "/opt/pgsql", settings, true,
                                StartSwitch::Clock::time_point(std::chrono::seconds(1700000030)));
        EXPECT_TRUE(tools.calls().empty()) << c.third_line;
    }
}

TEST(StartSwitch, LooksAtEachStartOnceADelayAfterIt) {
    LogCapture log;
    TempDir dir;
    const fs::path data = dir / "pos-db";
    fs::create_directories(data);
    ASSERT_TRUE(write_postgresql_conf(data, 7432, Archiving::On));
    Settings settings;
    settings.data_dir = path_text(data);
    settings.port = 7432;
    settings.superuser_password = "su secret";
    const std::int64_t t0 = 1700000000;
    auto lock_file = [&](std::int64_t started) {
        write_text(data / "postmaster.pid", "4242\n" + path_text(data) + "\n" +
                                                std::to_string(started) +
                                                "\n7432\n\n*\n  5432001\nready\n");
    };
    auto at = [](std::int64_t s) {
        return StartSwitch::Clock::time_point(std::chrono::seconds(s));
    };
    auto switches = [](const ScriptedTools& tools) {
        std::size_t n = 0;
        for (const auto& call : tools.calls()) {
            n += call.args.back() == "SELECT pg_switch_wal()";
        }
        return n;
    };

    ScriptedTools tools;
    const std::string written = kSeg2 + "|4000|" + kSeg2 + "|40|0:725|731|" + kSeg1 + "|61|300\n";
    ToolOutput answer = output(written);
    tools.on("psql.exe", [&](const ToolCall&) -> Result<ToolOutput> { return answer; });
    StartSwitch start_switch(60s);
    lock_file(t0);
    EXPECT_EQ(server_start_stamp(data), t0);

    start_switch.after_pass(tools, "/opt/pgsql", settings, true, at(t0 + 30));
    EXPECT_EQ(tools.count("psql.exe"), 0u); // not a minute yet
    start_switch.after_pass(tools, "/opt/pgsql", settings, false, at(t0 + 61));
    EXPECT_EQ(tools.count("psql.exe"), 0u); // not while it is down
    start_switch.after_pass(tools, "/opt/pgsql", settings, true, at(t0 + 61));
    ASSERT_EQ(tools.count("psql.exe"), 2u);
    EXPECT_EQ(switches(tools), 1u);
    auto call = tools.calls().front();
    EXPECT_EQ(call.args[5], "postgres");
    EXPECT_EQ(call.args.back(), std::string(wal_position_sql()));
    EXPECT_NE(std::find(call.env.begin(), call.env.end(),
                        std::pair<std::string, std::string>{"PGPASSWORD", "su secret"}),
              call.env.end());
    EXPECT_EQ(log.text().find("su secret"), std::string::npos);

    // The same start again: nothing more.
    start_switch.after_pass(tools, "/opt/pgsql", settings, true, at(t0 + 66));
    EXPECT_EQ(tools.count("psql.exe"), 2u);

    // A restart no pass saw stopped is a new start all the same; a quiet one switches nothing.
    answer = output(kQuietAnswer);
    lock_file(t0 + 100);
    start_switch.after_pass(tools, "/opt/pgsql", settings, true, at(t0 + 161));
    EXPECT_EQ(tools.count("psql.exe"), 3u);
    EXPECT_EQ(switches(tools), 1u);

    // A server that cannot be asked is asked again at the next pass.
    lock_file(t0 + 200);
    answer = output("", "psql: error: connection refused", false);
    start_switch.after_pass(tools, "/opt/pgsql", settings, true, at(t0 + 261));
    answer = output(written);
    start_switch.after_pass(tools, "/opt/pgsql", settings, true, at(t0 + 266));
    EXPECT_EQ(tools.count("psql.exe"), 6u);
    EXPECT_EQ(switches(tools), 2u);

    // A start the program first sees long after is the checkpointer's; so is a paused archive.
    lock_file(t0 + 1000);
    start_switch.after_pass(tools, "/opt/pgsql", settings, true, at(t0 + 1000 + 6 * 60));
    lock_file(t0 + 2000);
    ASSERT_TRUE(write_postgresql_conf(data, 7432, Archiving::Paused));
    start_switch.after_pass(tools, "/opt/pgsql", settings, true, at(t0 + 2061));
    EXPECT_EQ(tools.count("psql.exe"), 6u);
}
