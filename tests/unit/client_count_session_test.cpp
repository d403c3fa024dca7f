// The kept client-count session's rules, with psql scripted (tests/common/test_support.hpp);
// the real psql and server are in tests/integration/client_count_integration_test.cpp.
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "common/test_support.hpp"
#include "core/server/client_count_session.hpp"
#include "core/server/service.hpp"

using namespace tarvik;
using namespace tarvik::testing;

namespace {

const char* kRefused = "psql: error: connection to server at \"127.0.0.1\", port 5432 failed: "
                       "Connection refused\n";

} // namespace

TEST(ClientCountSession, OneSessionAnswersEveryPassWithThePasswordInItsEnvironment) {
    ScriptedTools tools;
    // Answers scripted for one program are used up in order, one per statement, and the last one
    // repeats when more are asked for.
    tools.on("psql.exe", output("2\n"));
    tools.on("psql.exe", output("3\n"));
    // A warning psql printed when it connected does not hide the count.
    tools.on("psql.exe", output("4\n", "WARNING:  collation version mismatch\n"));
    ClientCountSession counter;
    EXPECT_EQ(counter.count(tools, "/opt/pgsql", 5432, "secret pw"), 2u);
    EXPECT_EQ(counter.count(tools, "/opt/pgsql", 5432, "secret pw"), 3u);
    EXPECT_EQ(counter.count(tools, "/opt/pgsql", 5432, "secret pw"), 4u);
    // Starts count sessions and calls count statements: three counts make three calls on one
    // start.
    ASSERT_EQ(tools.starts().size(), 1u);
    auto start = tools.starts()[0];
    EXPECT_EQ(start.program, path_text(pg_tool_path("/opt/pgsql", "psql.exe")));
    for (const auto& arg : start.args) {
        EXPECT_EQ(arg.find("secret"), std::string::npos);
    }
    // The whole environment is compared, so an added variable fails here too. PGCONNECT_TIMEOUT is
    // in seconds and keeps an unreachable server from holding up a pass for long.
    EXPECT_EQ(start.env, (EnvAdditions{{"PGPASSWORD", "secret pw"}, {"PGCONNECT_TIMEOUT", "10"}}));
    auto calls = tools.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].args.back(), ClientCountSession::statement());
}

TEST(ClientCountSession, TheMarkerCountsOnlyOnItsOwnLine) {
    LogCapture log;
    ScriptedTools tools;
    // The answer quotes the marker's text before the marker's own line comes.
    tools.on("psql.exe", output("7\n", "NOTICE:  seen xtarvik-count-1\ntarvik-count-1 \n"));
    ClientCountSession counter;
    EXPECT_EQ(counter.count(tools, "/opt/pgsql", 5432, "pw"), 7u);
    // A line wrongly taken for the marker could leave text behind for the next answer. The count,
    // the quiet log and the single start together show that the pass went normally.
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(tools.starts().size(), 1u);
}

TEST(ClientCountSession, ANewPortOrPasswordOrAStoppedServerMeansANewSession) {
    ScriptedTools tools;
    // One scripted answer serves all five counts below, so only the number of starts tells the
    // sessions apart.
    tools.on("psql.exe", output("1\n"));
    ClientCountSession counter;
    EXPECT_EQ(counter.count(tools, "/opt/pgsql", 5432, "pw"), 1u);
    EXPECT_EQ(counter.count(tools, "/opt/pgsql", 6543, "pw"), 1u);
    EXPECT_EQ(counter.count(tools, "/opt/pgsql", 6543, "new pw"), 1u);
    // Nothing else changes between the counts around this line, so the fourth start is due to the
    // close alone.
    counter.close();
    EXPECT_EQ(counter.count(tools, "/opt/pgsql", 6543, "new pw"), 1u);
    EXPECT_EQ(counter.count(tools, "/opt/pgsql", 6543, "new pw"), 1u);
    // The starts come from the first count, the new port, the new password and the close. The
    // fifth count changes nothing and reuses the fourth session.
    ASSERT_EQ(tools.starts().size(), 4u);
    EXPECT_EQ(tools.starts()[1].args[3], "6543");
}

TEST(ClientCountSession, AnEndedSessionIsReplacedInThePassAndOnlyANewOnesFailureIsLogged) {
    LogCapture log;
    ScriptedTools tools;
    tools.on("psql.exe", output("2\n"));
    // This failure meets a kept session, which may simply have been cut off while idle, so the
    // pass tries once more with a new session and gets the 5.
    tools.on("psql.exe",
             output("", "FATAL:  terminating connection due to administrator command\n", false));
    tools.on("psql.exe", output("5\n"));
    // As the last answer it repeats: it fails the kept session first, and then the new one that
    // replaces it.
    tools.on("psql.exe", output("", kRefused, false));
    ClientCountSession counter;
    EXPECT_EQ(counter.count(tools, "/opt/pgsql", 5432, "pw"), 2u);
    EXPECT_EQ(counter.count(tools, "/opt/pgsql", 5432, "pw"), 5u); // replaced, nothing logged
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(tools.starts().size(), 2u);
    // The kept session fails, and so does the new one: the same warning as a psql run gives.
    EXPECT_EQ(counter.count(tools, "/opt/pgsql", 5432, "pw"), std::nullopt);
    // One start for the first count, one for the replacement, one for the last attempt. A pass
    // tries a new session once and then gives up.
    EXPECT_EQ(tools.starts().size(), 3u);
    // Two failures in the pass leave one warning, without psql's final line feed.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"[WARN] client count failed: psql: error: "
                                                     "connection to server at \"127.0.0.1\", "
                                                     "port 5432 failed: Connection refused"}));
}

TEST(ClientCountSession, AnswersThatAreNoNumberOrAPsqlThatCannotStartGiveNoCountQuietly) {
    LogCapture log;
    ScriptedTools tools;
    // An empty or unreadable answer is no failure of the session: that pass has no count, and the
    // next one uses the same psql.
    tools.on("psql.exe", output(""));
    tools.on("psql.exe", output("x\n"));
    tools.on("psql.exe", output("7\n"));
    ClientCountSession counter;
    EXPECT_EQ(counter.count(tools, "/opt/pgsql", 5432, "pw"), std::nullopt);
    EXPECT_EQ(counter.count(tools, "/opt/pgsql", 5432, "pw"), std::nullopt);
    EXPECT_EQ(counter.count(tools, "/opt/pgsql", 5432, "pw"), 7u); // the session was kept
    EXPECT_EQ(tools.starts().size(), 1u);
    ScriptedTools absent;
    // Another folder means that the kept session no longer fits, and these tools have no psql to
    // start, so the result is no count and no warning.
    EXPECT_EQ(counter.count(absent, "/elsewhere", 5432, "pw"), std::nullopt);
    EXPECT_EQ(log.text(), "");
}

TEST(ClientCountSession, TheOldWayRunsPsqlPerCount) {
    ScriptedTools tools;
    tools.on("psql.exe", output("3\n"));
    ClientCountSession counter;
    // In this mode each count is a psql run of its own, so calls are recorded but no session
    // starts.
    counter.set_run_per_count(true);
    EXPECT_EQ(counter.count(tools, "/opt/pgsql", 7432, "pw"), 3u);
    EXPECT_EQ(counter.count(tools, "/opt/pgsql", 7432, "pw"), 3u);
    EXPECT_TRUE(tools.starts().empty());
    ASSERT_EQ(tools.calls().size(), 2u);
    // A run takes its statement from client_count_statement(), while the session sends
    // ClientCountSession::statement(), so a change to the query has to consider both.
    EXPECT_EQ(tools.calls()[0].args,
              psql_args(7432, "tarvik_pos", "pos", client_count_statement()));
}

TEST(ClientCountSession, TheServersVersionComesWithAWholeAnswerOnly) {
    const std::string readings = "5|000000010000000000000002|1700000000|0||-1|"
                                 "t|0/3000100|streaming|0/3000200";
    ScriptedTools tools;
    tools.on("psql.exe", output("2|" + readings + "|15.20 (Debian 15.20-0+deb12u1)\n"));
    tools.on("psql.exe", output("2\n"));                   // the count alone
    tools.on("psql.exe", output("2|" + readings + "\n"));  // no version after the readings
    tools.on("psql.exe", output("2|" + readings + "|\n")); // an empty one
    tools.on("psql.exe", output("2|" + readings + "|17.12\n"));
    ClientCountSession counter;
    const std::optional<std::string> wants[] = {"15.20 (Debian 15.20-0+deb12u1)", std::nullopt,
                                                std::nullopt, std::nullopt, "17.12"};
    for (const auto& want : wants) {
        EXPECT_EQ(counter.count(tools, "/opt/pgsql", 5432, "pw"), 2u);
        EXPECT_EQ(counter.server_version(), want);
    }
    EXPECT_NE(ClientCountSession::statement().find("current_setting('server_version')"),
              std::string::npos);
}

TEST(ClientCountSession, TheStreamIsReadBetweenPassesOnTheKeptSessionAlone) {
    LogCapture log;
    ScriptedTools tools;
    ClientCountSession counter;
    // Before any pass there is no session to ask, and none is started for it.
    EXPECT_EQ(counter.read_stream("/opt/pgsql", 5432, "pw"), std::nullopt);
    EXPECT_TRUE(tools.starts().empty());

    tools.on("psql.exe", output("2|5|000000010000000000000002|1700000000|0||-1|"
                                "t|0/3000100|streaming|0/3000200|17.12\n"));
    tools.on("psql.exe", output("t|0/3000200|reserved|0/3000300\n"));
    tools.on("psql.exe", output("f|0/3000300|reserved|0/3000400\n"));
    EXPECT_EQ(counter.count(tools, "/opt/pgsql", 5432, "pw"), 2u);
    EXPECT_EQ(counter.server_version(), "17.12");
    const auto pass_read = counter.stream()->read_at;
    const auto before = std::chrono::system_clock::now();
    auto reading = counter.read_stream("/opt/pgsql", 5432, "pw");
    ASSERT_TRUE(reading);
    EXPECT_TRUE(reading->active);
    EXPECT_EQ(reading->flushed, 0x3000200u);
    EXPECT_EQ(reading->current, 0x3000300u);
    // The time it was asked, not answered: the position read cannot be older than that.
    EXPECT_GE(reading->read_at, before);
    EXPECT_GT(reading->read_at, pass_read);
    // What the pass reads from now on is this newer reading.
    EXPECT_EQ(counter.stream(), reading);
    // The receiver left the slot: said as the server says it.
    reading = counter.read_stream("/opt/pgsql", 5432, "pw");
    ASSERT_TRUE(reading);
    EXPECT_FALSE(reading->active);

    // The stream's columns alone, on the one session; another server's is not asked.
    EXPECT_EQ(counter.read_stream("/opt/pgsql", 6543, "pw"), std::nullopt);
    EXPECT_EQ(tools.starts().size(), 1u);
    auto calls = tools.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].args.back(), stream_columns_sql());
    EXPECT_EQ(calls[2].args.back(), stream_columns_sql());

    // A session that ended gives nothing, quietly; the next pass starts a new one.
    ScriptedTools ending;
    ending.on("psql.exe", output("1\n"));
    ending.on("psql.exe", output("", "FATAL:  terminating connection\n", false));
    ending.on("psql.exe", output("3\n"));
    ClientCountSession other;
    EXPECT_EQ(other.count(ending, "/opt/pgsql", 5432, "pw"), 1u);
    EXPECT_EQ(other.read_stream("/opt/pgsql", 5432, "pw"), std::nullopt);
    EXPECT_EQ(other.read_stream("/opt/pgsql", 5432, "pw"), std::nullopt); // none kept now
    EXPECT_EQ(other.count(ending, "/opt/pgsql", 5432, "pw"), 3u);
    EXPECT_EQ(ending.starts().size(), 2u);
    EXPECT_EQ(log.text(), "");
}
