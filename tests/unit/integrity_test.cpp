// The integrity pieces that need no server: the checksums' fields in the pass's answer, the
// names pg_amcheck gives damaged relations, the row-count comparison of the restore test, the
// keeping's spare, the card's words, when the weekly test is due, a test's stop, and a tool run
// below the normal priority that a stop ends.
#include <gtest/gtest.h>

#include <thread>

#include "core/common/maintenance_lock.hpp"
#include "core/common/paths.hpp"
#include "core/common/tool_runner.hpp"
#include "core/folders/archive_names.hpp"
#include "core/integrity/integrity_check.hpp"
#include "core/integrity/integrity_nightly.hpp"
#include "core/integrity/restore_drill.hpp"
#include "core/program/integrity_look.hpp"
#include "core/protection/keeping.hpp"
#include "core/server/checksum_reading.hpp"
#include "core/server/client_count_session.hpp"

using namespace tarvik;
using namespace std::chrono_literals;
using std::chrono::sys_seconds;

namespace {

sys_seconds at(std::int64_t s) {
    return sys_seconds(std::chrono::seconds(s));
}

// The cases settle what counts as a well-formed answer: the state must be on or off, the failure
// count a non-negative number, and the time an epoch second or -1 for no failure so far. One bad
// field turns the whole reading into nullopt instead of a half-filled one.
TEST(ChecksumReading, FieldsReadOnlyAsTheStatementWritesThem) {
    struct Case {
        const char* text;
        std::optional<ChecksumReading> want;
    };
    const Case cases[] = {
        {"on|0|-1", ChecksumReading{true, 0, std::nullopt}},
        {"off|0|-1", ChecksumReading{false, 0, std::nullopt}},
        {"on|3|1700000000", ChecksumReading{true, 3, at(1700000000)}},
        {"yes|0|-1", std::nullopt},
        {"on||-1", std::nullopt},
        {"on|-2|-1", std::nullopt},
        {"on|0|-5", std::nullopt},
        {"on|0|99999999999999999", std::nullopt}, // beyond the clock
        {"on|0", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_checksum_fields(c.text), c.want);
    }
    // After the archiver's six fields and the stream's four; an answer without them (an
    // older statement) still reads, one with bad ones does not.
    auto all =
        ClientCountSession::parse_readings("5|000000010000000000000002|1700000000|0||-1|"
                                           "t|0/3000148|streaming|0/30001A0|on|2|1700000100");
    ASSERT_TRUE(all);
    // PostgreSQL writes a WAL position as two hexadecimal halves around a slash, so 0/3000148 with
    // a zero high half is 0x3000148.
    EXPECT_EQ(all->stream.flushed, 0x3000148u);
    ASSERT_TRUE(all->checksums);
    EXPECT_EQ(all->checksums->failures, 2u);
    auto without = ClientCountSession::parse_readings("5|000000010000000000000002|1700000000|0||"
                                                      "-1|t|0/3000148|streaming|0/30001A0");
    ASSERT_TRUE(without);
    EXPECT_FALSE(without->checksums);
    // The x where the failure count belongs rejects the whole answer, archiver and stream fields
    // included, not just the checksums.
    EXPECT_FALSE(ClientCountSession::parse_readings("5|000000010000000000000002|1700000000|0||-1|"
                                                    "t|0/3000148|streaming|0/30001A0|on|x|-1"));
    // Every name the tills' role reads is the catalog's.
    EXPECT_NE(ClientCountSession::statement().find("pg_catalog.pg_stat_database"),
              std::string::npos);
}

TEST(IntegrityCheck, TheDamagedRelationsAreNamedOnceWithoutTheDatabase) {
    // Each line is a trap for the parser. The items heading comes twice but is reported once, the
    // indented message quotes a relation that must not be taken for a heading, and the last
    // heading has a quote inside its name, which cuts it to "shop.", and no newline at its end.
    // Names keep the order in which they first appear.
    const std::string output = "btree index \"pos.public.items_pkey\":\n"
                               "    ERROR:  invalid page in block 1 of relation base/16384/16390\n"
                               "heap table \"pos.public.items\", block 0, offset 3:\n"
                               "    line pointer redirection\n"
                               "heap table \"pos.public.items\", block 2, offset 1:\n"
                               "    ERROR: heap table \"pos.public.quoted\" in a message\n"
                               "heap table \"pos.shop.\"odd";
    EXPECT_EQ(damaged_relations(output, "pos"),
              (std::vector<std::string>{"public.items_pkey", "public.items", "shop."}));
    EXPECT_TRUE(damaged_relations("", "pos").empty());
    // With no size known the limit is 150 minutes; a size of 100 << 20, which is 104857600, gets
    // 32.
    EXPECT_EQ(amcheck_limit(std::nullopt), 150min);
    EXPECT_EQ(amcheck_limit(100ull << 20), 32min);
}

TEST(RestoreDrill, RowCountsAgreeWithinWhatChangedSinceTheMoment) {
    // Lines with a count that is no number or with missing fields are dropped, and the lines
    // around them are still read.
    EXPECT_EQ(parse_table_counts("public.a|10|4\npublic.b|x|1\nbad\npublic.c|7|0\n"),
              (TableCounts{{"public.a", {10, 4}}, {"public.c", {7, 0}}}));
    // The second number of each pair is the running count of changes, which is what the comparison
    // takes from this table. The row counts are left at 0 here and still "the same" agrees.
    const TableCounts before = {{"public.a", {0, 100}}, {"public.b", {0, 50}}};
    struct Case {
        const char* name;
        TableCounts restored, live;
        bool agree;
    };
    // The difference in rows may be at most the growth of the change count. "Rows added" has 13 -
    // 10 = 3 against 103 - 100 = 3 and agrees; "rows missing" has the same 3 against 101 - 100 = 1
    // and does not. A table absent from before starts at 0, so 4 changes cover 9 - 5. After a
    // reset the count fell from 100 to 3, and that 3 is not taken as changes, though it would
    // cover the 2 rows.
    const Case cases[] = {
        {"the same", {{"public.a", {10, 0}}}, {{"public.a", {10, 100}}}, true},
        {"rows added since", {{"public.a", {10, 0}}}, {{"public.a", {13, 103}}}, true},
        {"rows deleted since", {{"public.a", {10, 0}}}, {{"public.a", {8, 102}}}, true},
        {"rows missing", {{"public.a", {10, 0}}}, {{"public.a", {13, 101}}}, false},
        {"rows the live one never had", {{"public.b", {60, 0}}}, {{"public.b", {55, 50}}}, false},
        {"a table made since counts all", {{"public.n", {5, 0}}}, {{"public.n", {9, 4}}}, true},
        {"a table dropped since", {{"public.a", {10, 0}}}, {}, true},
        {"statistics reset since", {{"public.a", {10, 0}}}, {{"public.a", {12, 3}}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto differs = count_mismatch(c.restored, c.live, before);
        // count_mismatch returns words only when a table disagrees, so an empty result means
        // agreement.
        EXPECT_EQ(!differs.has_value(), c.agree) << differs.value_or("");
    }
    auto words = count_mismatch({{"public.a", {10, 0}}}, {{"public.a", {20, 101}}}, before);
    ASSERT_TRUE(words);
    EXPECT_EQ(*words, "the table public.a came back with 10 rows, but the live database holds 20 "
                      "and only 1 rows were added or deleted since");
}

TEST(Keeping, TheLastBaseBackupBeforeTheDamageIsSparedWithItsWal) {
    const auto day = [](int d) { return at(1'700'000'000 + d * 86'400); };
    // The third field holds the WAL segment a backup starts from: 4, 8 and 30. Each segment in wal
    // below lies one past such a start, so it belongs to the backup it follows.
    std::vector<BaseBackupEntry> bases = {
        {base_backup_name(day(1)), day(1), WalName{WalFileKind::Segment, 1, 4, 0}},
        {base_backup_name(day(2)), day(2), WalName{WalFileKind::Segment, 1, 8, 0}},
        {base_backup_name(day(12)), day(12), WalName{WalFileKind::Segment, 1, 30, 0}},
    };
    const std::vector<std::string> wal = {wal_segment_name(1, 5), wal_segment_name(1, 9),
                                          wal_segment_name(1, 31)};
    // Damage first seen on day 2 at noon: day 2's base backup is the good one.
    auto plan = plan_keeping(bases, wal, day(20), std::nullopt, day(2) + 12h);
    // The plan lists what is to be deleted, not what stays. Day 2's backup is missing from it, and
    // so is segment 9, which is needed to roll that backup forward from 8; segment 5 lies before 8
    // and goes.
    EXPECT_EQ(plan.base_backups, std::vector<std::string>{bases[0].name});
    EXPECT_EQ(plan.wal_files, std::vector<std::string>{wal[0]});
    // Without damage only the window's cover stays.
    plan = plan_keeping(bases, wal, day(20));
    EXPECT_EQ(plan.base_backups, (std::vector<std::string>{bases[0].name, bases[1].name}));
}

// Writes a time as T and its epoch seconds, so the expected lines depend on no time zone or
// locale.
std::string when(sys_seconds t) {
    return "T" + std::to_string(t.time_since_epoch().count());
}

TEST(IntegrityLook, OneCalmLineAndTheProblemsInRed) {
    const auto now = at(2'000'000);
    // 1288490189 bytes are 1.2 when divided by 1024 three times; by powers of 1000 they would read
    // 1.3. The times follow from now: 2000000 - 3600 gives T1996400.
    DrillRecord passed{now - 1h, true, "base-X", 1288490189, 48, ""};
    auto look = integrity_look(ChecksumReading{true, 0, std::nullopt},
                               CheckRecord{now - 2h, false, {}, "", std::nullopt}, passed, false,
                               now, when);
    EXPECT_EQ(look.line, "Checksums on · checked T1992800 · Restore tested T1996400: 1.2 GB back "
                         "in 48 s, every check passed");
    EXPECT_TRUE(look.problems.empty());
    EXPECT_FALSE(look.note);

    // No checksums: a plain note. An old test: amber.
    DrillRecord old{now - std::chrono::days(9), true, "base-X", 1, 1, ""};
    // Two notes would apply here, checksums off and a test 9 days old, and the amber one about the
    // test wins. The next look repeats the reading with a recent test, and the plain checksum note
    // comes through.
    look = integrity_look(ChecksumReading{false, 0, std::nullopt}, std::nullopt, old, false, now,
                          when);
    ASSERT_TRUE(look.note);
    EXPECT_TRUE(look.note_amber);
    EXPECT_EQ(look.note, "No restore tested since T1222400.");
    look = integrity_look(ChecksumReading{false, 0, std::nullopt}, std::nullopt, passed, false, now,
                          when);
    EXPECT_FALSE(look.note_amber);
    EXPECT_NE(look.note.value_or("").find("no data checksums"), std::string::npos);

    // A checksum failure, the check's damage and a failed test are each red.
    CheckRecord damaged{now - 3h,
                        true,
                        {"public.items", "public.items_pkey"},
                        "heap table…",
                        "base-20240101T020000Z"};
    DrillRecord failed{now - 1h, false, "base-Y",
                       0,        3,     "Start the copy and replay the archive: wrong size\nmore"};
    look = integrity_look(ChecksumReading{true, 2, now - 4h}, damaged, failed, false, now, when);
    ASSERT_EQ(look.problems.size(), 3u);
    EXPECT_NE(look.problems[0].find("2 pages"), std::string::npos);
    // The backup's name comes from the check's record, while the failure count comes from the
    // checksum reading; the first problem joins the two.
    EXPECT_NE(look.problems[0].find("base-20240101T020000Z"), std::string::npos);
    EXPECT_NE(look.problems[1].find("public.items and public.items_pkey"), std::string::npos);
    // Only the first line of the test's error goes into the problem; the rest is kept in the
    // details.
    EXPECT_EQ(look.problems[2],
              "The restore test of base-Y failed T1996400: Start the copy and replay the "
              "archive: wrong size");
    EXPECT_NE(look.details.find("more"), std::string::npos);
}

TEST(IntegrityNightly, TheTestIsDueWeekly) {
    const auto now = at(10'000'000);
    // With no test on record one is due at once.
    EXPECT_TRUE(drill_due(std::nullopt, now));
    EXPECT_FALSE(drill_due(DrillRecord{now - std::chrono::days(3), true, "", 0, 0, ""}, now));
    // A night a few minutes earlier than last week's still counts.
    EXPECT_TRUE(
        drill_due(DrillRecord{now - std::chrono::days(7) + 10min, true, "", 0, 0, ""}, now));
    // A record 30 days ahead of now counts as due, since otherwise no test would run until the
    // clock had caught up with it.
    EXPECT_TRUE(drill_due(DrillRecord{now + std::chrono::days(30), true, "", 0, 0, ""},
                          now)); // clock set back
}

TEST(MaintenanceLockTest, ATestRunsOnlyBetweenRunsAndARunStopsIt) {
    MaintenanceLock lock;
    {
        // The returned object holds the lock until its scope ends, so the braces here decide when
        // the next step may begin.
        auto backup = lock.try_begin(RunKind::backup);
        ASSERT_TRUE(backup);
        EXPECT_FALSE(lock.try_begin_test());
    }
    {
        auto held = lock.hold();
        EXPECT_FALSE(lock.try_begin_test());
    }
    // The second pass also shows that the first gave everything back, as a test can begin again.
    for (auto kind : {RunKind::backup, RunKind::restore}) {
        auto test = lock.try_begin_test();
        ASSERT_TRUE(test);
        EXPECT_TRUE(lock.testing());
        EXPECT_FALSE(lock.try_begin_test());
        EXPECT_FALSE(test->stop().load());
        // The run begins while the test still holds its own object, and beginning it is what sets
        // the test's stop flag.
        auto run = lock.try_begin(kind, MaintenanceLock::Wait::not_at_all);
        EXPECT_TRUE(run); // never kept waiting by the test
        EXPECT_TRUE(test->stop().load());
    }
    EXPECT_FALSE(lock.testing());
}

TEST(ToolRunner, ARunBelowNormalPriorityEndsAtItsStop) {
    if (kWindowsPaths) {
        GTEST_SKIP()
            << "it runs the POSIX nice and sh; the Windows priority class has its own test";
    }
    // Without arguments nice prints its own niceness. The check is for 10 or more because the test
    // program may itself already run at a raised niceness. The error is only read if the assertion
    // fails.
    auto niceness = run_tool_below_normal("nice", {}, {}, {});
    ASSERT_TRUE(niceness) << niceness.error();
    EXPECT_GE(std::stoi(niceness->out), 10);

    std::atomic<bool> stop{false};
    std::thread asker([&stop] {
        std::this_thread::sleep_for(200ms);
        stop = true;
    });
    const auto began = std::chrono::steady_clock::now();
    // The shell starts one sleep in the background and waits for another, so a run that waited for
    // either would take 30 seconds. The flag is set after 200 ms, and the 5 second bound tells the
    // two apart with room for a slow machine.
    auto run =
        run_tool_below_normal("sh", {"-c", "sleep 30 & sleep 30"}, {}, {std::nullopt, &stop});
    // The join must come before the fatal assertion below, which returns from the test on failure:
    // destroying a thread that was not joined ends the whole program.
    asker.join();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), "sh was stopped");
}

} // namespace
