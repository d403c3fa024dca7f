// When a status pass asks the service manager, with sc and psql scripted and the clock set by
// the test; the real server and stand-ins are in
// tests/integration/client_count_integration_test.cpp.
#include <gtest/gtest.h>

#include "common/test_support.hpp"
#include "core/server/service_watch.hpp"

using namespace tarvik;
using namespace tarvik::testing;
using namespace std::chrono_literals;

namespace {

// Scripted below together with empty output and `false`, so that the kept session sees its
// connection end instead of a count.
const char* kTerminated = "FATAL:  terminating connection due to administrator command\n"
                          "server closed the connection unexpectedly\n";

// The kept psql session belongs to `counter`, which goes into every read, so what one pass leaves
// behind is there for the next. Time stands still unless a test adds to `now`.
struct Watch {
    ScriptedTools tools;
    ClientCountSession counter;
    ServiceWatch watch;
    ServiceWatch::Clock::time_point now{};

    Watch() {
        // The clock refers to this very object: a copied or moved Watch would go on reading the
        // `now` of the one it came from.
        watch.set_clock([this] { return now; });
    }
    ServiceWatch::Reading read(std::uint16_t port = 5432) {
        return watch.read(tools, counter, "/opt/pgsql", port, "pw");
    }
};

} // namespace

TEST(ServiceWatch, WhileTheKeptSessionAnswersTheServiceManagerIsAskedOnceAMinute) {
    Watch w;
    w.tools.on("sc.exe", output(kScRunning));
    w.tools.on("psql.exe", output("2\n"));
    w.tools.on("psql.exe", output("3\n"));
    auto first = w.read();
    EXPECT_EQ(first.state, ServiceState::Running);
    EXPECT_EQ(first.clients, 2u);
    // Passes 1 to 11 end 55 seconds after the first reading, just short of the minute, so sc stays
    // at one call. The last scripted psql reply repeats, hence 3 each time.
    for (int pass = 1; pass < 12; ++pass) {
        w.now += 5s;
        auto r = w.read();
        EXPECT_EQ(r.state, ServiceState::Running);
        EXPECT_EQ(r.clients, 3u);
    }
    EXPECT_EQ(w.tools.count("sc.exe"), 1u);
    // 55 + 5 makes exactly 60 seconds: the limit itself already counts as due.
    w.now += 5s; // a minute after the reading
    EXPECT_EQ(w.read().clients, 3u);
    EXPECT_EQ(w.tools.count("sc.exe"), 2u);
    EXPECT_EQ(w.tools.starts().size(), 1u); // one session throughout
    // Another port (a port change): the kept session no longer speaks for the server.
    EXPECT_EQ(w.read(6543).clients, 3u);
    EXPECT_EQ(w.tools.count("sc.exe"), 3u);
    EXPECT_EQ(w.tools.starts().size(), 2u);
}

TEST(ServiceWatch, AServerThatStopsIsReadFromTheServiceManagerInTheNextPass) {
    // The stop ends the session's connection; the pass then asks sc, whatever it says.
    for (const char* after : {kScStopped, kScStopPending}) {
        LogCapture log;
        Watch w;
        // Both scripts hold this by reference, so one assignment changes what sc and psql say at
        // the same moment.
        bool stopped = false;
        w.tools.on("sc.exe", [&](const ToolCall&) -> Result<ToolOutput> {
            return output(stopped ? after : kScRunning);
        });
        w.tools.on("psql.exe", [&](const ToolCall&) -> Result<ToolOutput> {
            return stopped ? output("", kTerminated, false) : output("1\n");
        });
        EXPECT_EQ(w.read().clients, 1u);
        w.now += 5s;
        stopped = true;
        auto r = w.read();
        // This compares addresses, not text; it works because `after` was taken from the same
        // constants.
        EXPECT_EQ(r.state, after == kScStopped ? ServiceState::Stopped : ServiceState::Changing);
        EXPECT_EQ(r.clients, std::nullopt);
        EXPECT_EQ(w.tools.count("sc.exe"), 2u);
        EXPECT_EQ(w.tools.starts().size(), 1u); // no session tried on a stopped server
        EXPECT_EQ(log.text(), "");
        // While it stays down, every pass asks sc.
        w.now += 5s;
        (void)w.read();
        // Only 5 seconds have passed: the minute's rest needs a session that answers.
        EXPECT_EQ(w.tools.count("sc.exe"), 3u);
    }
}

TEST(ServiceWatch, ARestartedServerGetsANewSessionInTheSamePass) {
    LogCapture log;
    Watch w;
    w.tools.on("sc.exe", output(kScRunning));
    w.tools.on("psql.exe", output("1\n"));
    // This reply ends the first session. sc still says Running, so the pass opens a second one,
    // which takes the next reply, 4.
    w.tools.on("psql.exe", output("", kTerminated, false));
    w.tools.on("psql.exe", output("4\n"));
    EXPECT_EQ(w.read().clients, 1u);
    w.now += 5s;
    auto r = w.read();
    EXPECT_EQ(r.state, ServiceState::Running);
    EXPECT_EQ(r.clients, 4u);
    EXPECT_EQ(w.tools.count("sc.exe"), 2u);
    EXPECT_EQ(w.tools.starts().size(), 2u);
    EXPECT_EQ(log.text(), "");
}

TEST(ServiceWatch, AHungSessionIsNotAskedTwiceInOnePass) {
    LogCapture log;
    Watch w;
    // The short limit keeps the test from waiting out the normal one.
    w.counter.set_limit(10ms);
    w.tools.on("sc.exe", output(kScRunning));
    w.tools.on("psql.exe", output("1\n"));
    w.tools.on("psql.exe", [](const ToolCall&) -> Result<ToolOutput> { return fail("hangs"); });
    EXPECT_EQ(w.read().clients, 1u);
    w.now += 5s;
    auto r = w.read();
    EXPECT_EQ(r.state, ServiceState::Running); // from sc
    EXPECT_EQ(r.clients, std::nullopt);
    EXPECT_EQ(w.tools.count("sc.exe"), 2u);
    // Unlike a closed connection, a silent one is not replaced at once: a second session could
    // make the same pass wait out the limit again.
    EXPECT_EQ(w.tools.starts().size(), 1u);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "[WARN] client count failed: psql did not answer within 1 seconds"}));
}

TEST(ServiceWatch, TheOldWayAsksTheServiceManagerEveryPass) {
    Watch w;
    w.counter.set_run_per_count(true);
    w.tools.on("sc.exe", output(kScRunning));
    w.tools.on("psql.exe", output("2\n"));
    // The passes are 5 seconds apart, yet each costs one sc call and one psql run, since no
    // session is kept to vouch for the server.
    for (int pass = 0; pass < 3; ++pass) {
        EXPECT_EQ(w.read().clients, 2u);
        w.now += 5s;
    }
    EXPECT_EQ(w.tools.count("sc.exe"), 3u);
    EXPECT_EQ(w.tools.count("psql.exe"), 3u);
}
