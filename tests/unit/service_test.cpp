/*
 * Checks reading, starting, stopping and registering the database service, and counting its
 * clients, with scripted runs in place of sc.exe, pg_ctl.exe and psql.exe. FakeSc hands out a list
 * of query answers one by one, so a test writes down the states a service passes through and the
 * code reads them in that order. The recorded verbs then show when a request went out and when the
 * state was only read. Limits and pauses are passed in as ServiceTiming, which lets the tests step
 * in milliseconds instead of the default half second.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <deque>

#include "base/text.hpp"
#include "common/test_support.hpp"
#include "core/common/settings.hpp"
#include "core/server/service.hpp"
#include "core/server/windows_integration.hpp"

using namespace tarvik;
using namespace tarvik::testing;
using namespace std::chrono_literals;

namespace {

// Puts the state line among others of the same shape, with \r\n line ends. The TYPE line before it
// also has a number after its colon, so a parser that takes the first number it meets would read
// 10.
std::string sc_block(const std::string& state_line) {
    return "\r\nSERVICE_NAME: TarvikPosDb\r\n"
           "        TYPE               : 10  WIN32_OWN_PROCESS\r\n" +
           state_line +
           "\r\n"
           "                                (STOPPABLE, NOT_PAUSABLE, ACCEPTS_SHUTDOWN)\r\n"
           "        WIN32_EXIT_CODE    : 0  (0x0)\r\n";
}

// state(4, "RUNNING") gives a line ending in ": 4  RUNNING". Code and word are separate arguments,
// so a row can use a code that sc.exe has no state for.
std::string state(int code, const std::string& word) {
    return sc_block("        STATE              : " + std::to_string(code) + "  " + word);
}

// Also serves as a marker: FakeSc compares each query answer with this exact text to decide
// whether the run failed.
const std::string kMissing = "[SC] EnumQueryServicesStatus:OpenService FAILED 1060:\r\n\r\n"
                             "The specified service does not exist as an installed service.\r\n";

// sc.exe that answers "query" from a list of outputs (the last one repeats) and records the
// other verbs, answering them with `verb_answer`.
struct FakeSc {
    // Needs at least one entry before a query is made, since front() on an empty deque is
    // undefined. The last entry stays, so a list ending in a pending state is a service that never
    // leaves it.
    std::deque<std::string> queries;
    // A request does not touch `queries`: the readings after a start follow the list as written,
    // so the test has to list what the request leads to.
    ToolOutput verb_answer = output("");

    // The handler keeps `this`, so the FakeSc must live as long as calls are made through `tools`.
    void install(ScriptedTools& tools) {
        tools.on("sc.exe", [this](const ToolCall& call) -> Result<ToolOutput> {
            if (call.args.at(0) != "query") {
                return verb_answer;
            }
            std::string out = queries.front();
            if (queries.size() > 1) {
                queries.pop_front();
            }
            return output(out, "", out != kMissing);
        });
    }
};

// Keeps query in the list, because the number and place of the readings are part of what is
// checked here. Runs of other programs are left out.
std::vector<std::string> sc_verbs(const ScriptedTools& tools) {
    std::vector<std::string> verbs;
    for (const auto& c : tools.calls()) {
        if (c.program == "sc.exe") {
            verbs.push_back(c.args.at(0));
        }
    }
    return verbs;
}

// A limit of 1000 ms and a pause of 20 ms leave room for about 50 readings, far more than the
// scripted lists need, so these tests end on a state and not on the clock.
constexpr ServiceTiming kQuick{1000ms, 20ms};

} // namespace

TEST(Service, StateWords) {
    EXPECT_EQ(state_word(ServiceState::Running), "Running");
    EXPECT_EQ(state_word(ServiceState::Stopped), "Stopped");
    // The three escaped bytes are the ellipsis in UTF-8, spelled out so that the source file's
    // encoding does not matter.
    EXPECT_EQ(state_word(ServiceState::Changing), "Changing\xE2\x80\xA6");
    EXPECT_EQ(state_word(ServiceState::NotInstalled), "Not installed");
}

TEST(Service, TheFirstStateLineDecides) {
    struct Case {
        std::string out;
        ServiceState want;
    };
    // The number decides and the word after it is not needed, as "STATE:4" shows. The first line
    // named STATE settles the answer even when its value is no use: a 9 or a missing number gives
    // NotInstalled although a later block says 4. Lines with another name, or with no colon, are
    // passed over, which is why "STATE 4 RUNNING" does not count and the line after it does. The
    // name must be in capitals, and 44 is not read as a 4.
    const Case cases[] = {
        {state(1, "STOPPED"), ServiceState::Stopped},
        {state(2, "START_PENDING"), ServiceState::Changing},
        {state(3, "STOP_PENDING"), ServiceState::Changing},
        {state(4, "RUNNING"), ServiceState::Running},
        {state(5, "CONTINUE_PENDING"), ServiceState::Changing},
        {state(6, "PAUSE_PENDING"), ServiceState::Changing},
        {state(7, "PAUSED"), ServiceState::Changing},
        {"STATE:4", ServiceState::Running},
        {"STATE : 4\tRUNNING\n", ServiceState::Running},
        {state(9, "UNKNOWN") + state(4, "RUNNING"), ServiceState::NotInstalled},
        {sc_block("        STATE              : RUNNING") + state(4, "RUNNING"),
         ServiceState::NotInstalled},
        {sc_block("        STATE              :") + state(4, "RUNNING"),
         ServiceState::NotInstalled},
        {"STATE : 44 RUNNING\n", ServiceState::NotInstalled},
        {"STATE : 0 NONE\n", ServiceState::NotInstalled},
        {"STATE : 4\xFF\n", ServiceState::NotInstalled},
        {"   STATE   : 4  RUNNING\n", ServiceState::Running},
        {sc_block("        state              : 4  RUNNING"), ServiceState::NotInstalled},
        {"NOT STATE : 1\nSTATE: 4 : 1\n", ServiceState::Running},
        {"STATE 4 RUNNING\nSTATE : 1 STOPPED", ServiceState::Stopped},
        {kMissing, ServiceState::NotInstalled},
        {"", ServiceState::NotInstalled},
        {"STATE : 4  RUNNING\r\n", ServiceState::Running},
        {"STATE : 4\r", ServiceState::Running},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_sc_query(c.out), c.want) << c.out;
    }
}

TEST(Service, QueryAsksForTheServiceByNameAndOnlyWarnsWhenScCannotRun) {
    LogCapture log;
    ScriptedTools tools;
    tools.on("sc.exe", output(kMissing, "", false));
    EXPECT_EQ(query_service_state(tools), ServiceState::NotInstalled);
    ASSERT_EQ(tools.calls().size(), 1u);
    EXPECT_EQ(tools.calls()[0].args, (std::vector<std::string>{"query", "TarvikPosDb"}));
    EXPECT_TRUE(tools.calls()[0].env.empty());
    // A missing service is an ordinary answer and logs nothing. The run that cannot be made,
    // below, gives the same NotInstalled, so the log is what tells the two apart.
    EXPECT_EQ(log.text(), "");

    // With nothing scripted, a run fails with "not scripted", which stands in for a program that
    // cannot be started.
    ScriptedTools absent;
    EXPECT_EQ(query_service_state(absent), ServiceState::NotInstalled);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "[WARN] sc query failed: could not run sc.exe: not scripted"}));
}

TEST(Service, StartAndStopDoNothingWhenAlreadyThere) {
    for (bool start : {true, false}) {
        ScriptedTools tools;
        // The one reading already shows the wanted state, so a single query is the whole exchange.
        FakeSc sc{{start ? state(4, "RUNNING") : state(1, "STOPPED")}};
        sc.install(tools);
        auto r = start ? start_service(tools, kQuick) : stop_service(tools, kQuick);
        // gtest evaluates the message only when the check fails, so error() is not called on a
        // success.
        EXPECT_TRUE(r) << r.error();
        EXPECT_EQ(sc_verbs(tools), (std::vector<std::string>{"query"}));
    }
}

TEST(Service, StartAndStopWaitUntilTheStateArrives) {
    ScriptedTools tools;
    // The first STOPPED answers the reading made before the request. The other three are read
    // after it, which gives query, start and three more queries.
    FakeSc sc{{state(1, "STOPPED"), state(2, "START_PENDING"), state(2, "START_PENDING"),
               state(4, "RUNNING")}};
    sc.install(tools);
    auto started = start_service(tools, kQuick);
    EXPECT_TRUE(started) << started.error();
    EXPECT_EQ(sc_verbs(tools),
              (std::vector<std::string>{"query", "start", "query", "query", "query"}));
    EXPECT_EQ(tools.calls()[1].args, (std::vector<std::string>{"start", "TarvikPosDb"}));

    // Only the wanted state spares the request: a missing service is asked all the same.
    ScriptedTools stopping;
    FakeSc sc2{{kMissing, state(3, "STOP_PENDING"), state(1, "STOPPED")}};
    sc2.install(stopping);
    auto stopped = stop_service(stopping, kQuick);
    EXPECT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(sc_verbs(stopping), (std::vector<std::string>{"query", "stop", "query", "query"}));
}

// sc refuses a request while another is under way (1061): it is waited out first.
TEST(Service, ARequestWaitsOutAChangeUnderWay) {
    ScriptedTools tools;
    // A stop is wanted while the service is starting. Two pending readings are waited out, RUNNING
    // ends the change, and only then is stop sent; STOP_PENDING and STOPPED are read after it.
    FakeSc sc{{state(2, "START_PENDING"), state(2, "START_PENDING"), state(4, "RUNNING"),
               state(3, "STOP_PENDING"), state(1, "STOPPED")}};
    sc.install(tools);
    auto stopped = stop_service(tools, kQuick);
    EXPECT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(sc_verbs(tools),
              (std::vector<std::string>{"query", "query", "query", "stop", "query", "query"}));

    // A stop under way that ends where a start is wanted still needs the start.
    ScriptedTools starting;
    // The wait ends in STOPPED, a settled state but not the wanted one. Code that took the end of
    // the change for success would return here without sending a start.
    FakeSc sc2{{state(3, "STOP_PENDING"), state(1, "STOPPED"), state(4, "RUNNING")}};
    sc2.install(starting);
    auto started = start_service(starting, kQuick);
    EXPECT_TRUE(started) << started.error();
    EXPECT_EQ(sc_verbs(starting), (std::vector<std::string>{"query", "query", "start", "query"}));

    // One that never ends is not asked for more: the limit is said, and nothing sent.
    ScriptedTools stuck;
    FakeSc sc3{{state(2, "START_PENDING")}};
    sc3.install(stuck);
    auto r = stop_service(stuck, ServiceTiming{1000ms, 50ms});
    ASSERT_FALSE(r);
    // The limit is given in seconds, so 1000 ms reads as 1, and the state named is the last one
    // read.
    EXPECT_EQ(r.error(), "the service is Changing\xE2\x80\xA6 after 1 seconds, not Stopped");
    // How many readings fit into the limit depends on the machine, so the verbs are checked but
    // not their number.
    for (const auto& verb : sc_verbs(stuck)) {
        EXPECT_EQ(verb, "query");
    }
}

TEST(Service, ARefusedRequestReturnsWhatScSaid) {
    ScriptedTools tools;
    FakeSc sc{{kMissing},
              output("[SC] OpenService FAILED 1060:\r\n\r\nThe specified service "
                     "does not exist as an installed service.\r\n\r\n",
                     "", false)};
    sc.install(tools);
    auto r = stop_service(tools, kQuick);
    ASSERT_FALSE(r);
    // Line ends at the end of the text are cut, while those inside it stay. No query follows the
    // refused stop, as there is no change to wait for.
    EXPECT_EQ(r.error(), "[SC] OpenService FAILED 1060:\r\n\r\nThe specified service does not "
                         "exist as an installed service.");
    EXPECT_EQ(sc_verbs(tools), (std::vector<std::string>{"query", "stop"}));

    // sc.exe answers the query but cannot be started for the request.
    ScriptedTools broken;
    // Here the run itself fails, unlike the case above where sc.exe ran and refused. The error
    // reaches the caller word for word.
    broken.on("sc.exe", [](const ToolCall& call) -> Result<ToolOutput> {
        if (call.args[0] == "query") {
            return output(state(1, "STOPPED"));
        }
        return fail("could not run sc.exe: No such file or directory (os error 2)");
    });
    auto s = start_service(broken, kQuick);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "could not run sc.exe: No such file or directory (os error 2)");
}

TEST(Service, AStartThatStopsAgainFailsAtOnce) {
    ScriptedTools tools;
    // STOPPED before the request is where a start begins; the same state after START_PENDING means
    // that the start failed.
    FakeSc sc{{state(1, "STOPPED"), state(2, "START_PENDING"), state(1, "STOPPED")}};
    sc.install(tools);
    auto began = std::chrono::steady_clock::now();
    // The limit is set well above the 10 seconds allowed below, so waiting it out would fail the
    // test.
    auto r = start_service(tools, ServiceTiming{30000ms, 20ms});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the service stopped again while it was starting");
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10000ms);
    EXPECT_EQ(sc_verbs(tools), (std::vector<std::string>{"query", "start", "query", "query"}));
}

TEST(Service, AStartThatStaysPendingGivesUpAtTheLimit) {
    ScriptedTools tools;
    FakeSc sc{{state(1, "STOPPED"), state(2, "START_PENDING")}};
    sc.install(tools);
    auto began = std::chrono::steady_clock::now();
    auto r = start_service(tools, ServiceTiming{1000ms, 50ms});
    auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the service is Changing\xE2\x80\xA6 after 1 seconds, not Running");
    EXPECT_GE(took, 1000ms);
    EXPECT_LT(took, 3000ms);
    // Readings come every pause, not in a busy loop.
    EXPECT_LE(tools.count("sc.exe"), 2u + 1000 / 50 + 2);
    EXPECT_GE(tools.count("sc.exe"), 2u + 1000 / 50 / 2);

    ScriptedTools gone;
    FakeSc sc2{{state(4, "RUNNING"), kMissing}};
    sc2.install(gone);
    // Even with a limit of 0 the state is read once more after the request: the error names the
    // second entry, Not installed, and not the RUNNING read first.
    auto s = stop_service(gone, ServiceTiming{0ms, 1ms});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "the service is Not installed after 0 seconds, not Stopped");
}

TEST(Service, TheDefaultLimitIsThirtySecondsInHalfSecondSteps) {
    ServiceTiming timing;
    EXPECT_EQ(timing.limit, 30000ms);
    EXPECT_EQ(timing.pause, 500ms);
}

TEST(Service, EnsureRegisteredLeavesAPresentServiceAlone) {
    TempDir data; // no PG_VERSION: a present service is left alone all the same
    for (const auto& out : {state(4, "RUNNING"), state(1, "STOPPED"), state(2, "START_PENDING")}) {
        ScriptedTools tools;
        tools.on("sc.exe", output(out));
        auto r = ensure_service_registered(tools, "/opt/pgsql", data.path());
        ASSERT_TRUE(r) << r.error();
        // The value says whether a registration was made. A service that was there already is a
        // success with false.
        EXPECT_FALSE(*r);
        EXPECT_EQ(tools.count("pg_ctl.exe"), 0u);
    }
}

TEST(Service, EnsureRegisteredNeedsACluster) {
    LogCapture log;
    TempDir data;
    ScriptedTools tools;
    tools.on("sc.exe", output(kMissing, "", false));
    // Scripted to succeed, so the refusal can only come from the folder without PG_VERSION and not
    // from a failed pg_ctl.exe.
    tools.on("pg_ctl.exe", output(""));
    auto r = ensure_service_registered(tools, "/opt/pgsql", data.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              path_text(data.path()) + " holds no database; uninstall and install again");
    EXPECT_EQ(tools.count("pg_ctl.exe"), 0u);
    EXPECT_EQ(log.text(), "");
}

TEST(Service, EnsureRegisteredRegistersAMissingService) {
    LogCapture log;
    TempDir data;
    // This file is what makes the folder count as a database; without it the call would be refused
    // before pg_ctl.exe runs.
    write_text(data / "PG_VERSION", "15\n");
    ScriptedTools tools;
    // query goes on answering that the service is missing even after the registration. That is
    // enough, since the state is not read again; only the failure verb has to succeed.
    tools.on("sc.exe", [](const ToolCall& c) -> Result<ToolOutput> {
        if (c.args[0] == "failure") {
            return output("[SC] ChangeServiceConfig2 SUCCESS\r\n");
        }
        return output(kMissing, "", false);
    });
    tools.on("pg_ctl.exe", output(""));
    auto r = ensure_service_registered(tools, "/opt/pgsql", data.path());
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(*r);
    // The three runs are the query, the registration by pg_ctl.exe and the sc.exe call that sets
    // the recovery actions. The indexes below rely on that order.
    ASSERT_EQ(tools.calls().size(), 3u);
    // Registered again, it restarts after a failure as the install's does.
    EXPECT_EQ(tools.calls()[2].args, service_recovery_args());
    auto reg = tools.calls()[1];
    EXPECT_EQ(reg.program, path_text(pg_tool_path("/opt/pgsql", "pg_ctl.exe")));
    EXPECT_EQ(reg.args, (std::vector<std::string>{"register", "-N", "TarvikPosDb", "-D",
                                                  path_text(data.path()), "-S", "auto"}));
    EXPECT_TRUE(reg.env.empty());
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"[INFO] the service is missing; registering it again for " +
                                        path_text(data.path())}));
    EXPECT_EQ(sc_verbs(tools), (std::vector<std::string>{"query", "failure"})); // no start

    ScriptedTools refused;
    refused.on("sc.exe", output(kMissing, "", false));
    // The reason is on the error output here, and it too is returned without its line end.
    refused.on("pg_ctl.exe", output("", "pg_ctl: could not open service manager\r\n", false));
    auto f = ensure_service_registered(refused, "/opt/pgsql", data.path());
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error(), "pg_ctl: could not open service manager");

    ScriptedTools absent;
    absent.on("sc.exe", output(kMissing, "", false));
    auto g = ensure_service_registered(absent, "/opt/pgsql", data.path());
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error(), "could not run " + reg.program + ": not scripted");
}

#ifndef _WIN32
// On Windows std::filesystem cannot grant write access to others, so this is built on other
// systems only. The database folder is valid and pg_ctl.exe would succeed, which leaves the open
// folder as the one ground for refusal. The right is set on bin and the caller passes its parent,
// so the check has to look below the folder it is given.
TEST(Service, EnsureRegisteredRefusesAPgsqlFolderOthersMayChange) {
    TempDir data;
    write_text(data / "PG_VERSION", "15\n");
    TempDir app;
    fs::create_directories(app / "pgsql" / "bin");
    fs::permissions(app / "pgsql" / "bin", fs::perms::others_write, fs::perm_options::add);
    ScriptedTools tools;
    tools.on("sc.exe", output(kMissing, "", false));
    tools.on("pg_ctl.exe", output(""));
    auto r = ensure_service_registered(tools, app / "pgsql", data.path());
    ASSERT_FALSE(r);
    EXPECT_TRUE(starts_with(r.error(),
                            path_text(app / "pgsql" / "bin") + " can be changed by every account"))
        << r.error();
    EXPECT_EQ(tools.count("pg_ctl.exe"), 0u);
}
#endif

TEST(Service, CountClientsAsksPsqlAsTheTillsRole) {
    ScriptedTools tools;
    tools.on("psql.exe", output("2\n"));
    EXPECT_EQ(count_clients(tools, "/opt/pgsql", 7432, "secret pw"), 2u);
    ASSERT_EQ(tools.calls().size(), 1u);
    auto call = tools.calls()[0];
    EXPECT_EQ(call.program, path_text(pg_tool_path("/opt/pgsql", "psql.exe")));
    // Functions, the table and even the operators are named with pg_catalog, so that an object of
    // the same name in another schema cannot take their place. Leaving out pg_backend_pid() keeps
    // psql's own connection from being counted.
    EXPECT_EQ(call.args,
              psql_args(7432, "tarvik_pos", "pos",
                        "SELECT pg_catalog.count(*) FROM pg_catalog.pg_stat_activity WHERE "
                        "datname OPERATOR(pg_catalog.=) 'pos' AND pid OPERATOR(pg_catalog.<>) "
                        "pg_catalog.pg_backend_pid()"));
    // The password goes through the environment, because a command line can be read by other
    // processes. PGCONNECT_TIMEOUT makes psql give up after 5 seconds on a server that does not
    // answer.
    EXPECT_EQ(call.env, (EnvAdditions{{"PGPASSWORD", "secret pw"}, {"PGCONNECT_TIMEOUT", "5"}}));
    EXPECT_EQ(call.time_limit, kToolLimit);
}

TEST(Service, CountClientsReadsOneUnsignedNumber) {
    struct Case {
        const char* out;
        std::optional<std::uint32_t> want;
    };
    // The number has to stand alone and fit into 32 bits: 4294967295 is the largest taken, and
    // 4294967296 gives nullopt instead of wrapping to 0. White space around it and one plus sign
    // are allowed. "3 4" and "0x10" are refused as a whole, not read as 3 and 0.
    const Case cases[] = {
        {"3\n", 3u},        {"+4", 4u},         {" 0 \r\n", 0u}, {"4294967295\n", 4294967295u},
        {"", std::nullopt}, {"4294967296", {}}, {"-1", {}},      {"++4", {}},
        {"+", {}},          {"3 4", {}},        {"x", {}},       {"0x10", {}},
    };
    LogCapture log;
    for (const auto& c : cases) {
        ScriptedTools tools;
        tools.on("psql.exe", output(c.out));
        EXPECT_EQ(count_clients(tools, "/opt/pgsql", 5432, kDefaultPosPassword), c.want) << c.out;
    }
    // Output that holds no number gives nullopt without a warning, since psql itself ran well.
    EXPECT_EQ(log.text(), "");
}

TEST(Service, CountClientsWarnsOnlyWhenPsqlFails) {
    LogCapture log;
    ScriptedTools down;
    down.on("psql.exe",
            output("",
                   "psql: error: connection to server at \"127.0.0.1\", port 5432 failed: "
                   "Connection refused\n",
                   false));
    EXPECT_EQ(count_clients(down, "/opt/pgsql", 5432, "pw"), std::nullopt);
    ScriptedTools absent;
    EXPECT_EQ(count_clients(absent, "/opt/pgsql", 5432, "pw"), std::nullopt);
    // One line for two failures: the psql that ran and failed is logged, while the one that could
    // not be started gives nullopt in silence. query_service_state does it the other way round and
    // warns when sc.exe cannot run.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "[WARN] client count failed: psql: error: connection to server "
                               "at \"127.0.0.1\", port 5432 failed: Connection refused"}));
}
