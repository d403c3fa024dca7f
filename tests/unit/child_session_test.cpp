// The long-lived and the fed child of the platform layer, driven through a small helper program
// (tests/helpers/helper_session.cpp); the same tests run on Windows under Wine.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "base/text.hpp"
#include "common/priority_text.hpp"
#include "common/test_support.hpp"
#include "core/common/tool_runner.hpp"
#include "platform/platform.hpp"

using namespace tarvik;
using namespace tarvik::testing;
using namespace std::chrono_literals;
using platform::SessionRead;

namespace {

std::string helper_program() {
#ifdef _WIN32
    return path_text(fs::path(TARVIK_HELPER_DIR) / "helper_session.exe");
#else
    return path_text(fs::path(TARVIK_HELPER_DIR) / "helper_session");
#endif
}

// A deadline is a point in time, not a length, so several reads can share one without adding up
// their waits.
platform::Deadline in(std::chrono::milliseconds ms) {
    return std::chrono::steady_clock::now() + ms;
}

// Everything the program writes until `count` line feeds have come, it ends or time is up.
std::string read_lines(platform::ChildSession& session, int count) {
    std::string text;
    // One deadline covers the whole loop: 20 seconds in all, however many reads it takes.
    auto deadline = in(20s);
    // A read may bring part of a line or several lines at once, so line feeds are counted in all
    // the text so far, not in reads.
    while (static_cast<int>(std::count(text.begin(), text.end(), '\n')) < count) {
        auto r = session.read(deadline);
        // Whatever came before is still returned, so a failing comparison in the test shows how
        // far the program got.
        if (!r || r->kind != SessionRead::Kind::Data) {
            break;
        }
        text += r->bytes;
    }
    return text;
}

// Programs on Windows may end lines with CR LF. Dropping the CR lets one expected text serve both
// platforms.
std::string without_cr(std::string text) {
    std::erase(text, '\r');
    return text;
}

} // namespace

TEST(ChildSession, AnswersInOrderOnOneChannelWithTheAddedEnvironment) {
    auto session = platform::start_session(helper_program(), {},
                                           {{"tarvik_probe", "from the caller \"quoted\""}});
    ASSERT_TRUE(session) << session.error();
    auto& s = **session;
    ASSERT_TRUE(s.write("env tarvik_probe\n", in(10s)));
    EXPECT_EQ(without_cr(read_lines(s, 1)), "from the caller \"quoted\"\n");
    // Error output and normal output arrive in the order they were written, pass after pass.
    for (int pass = 0; pass < 3; ++pass) {
        // Both commands go out in one write, so nothing but the channel itself keeps the two
        // outputs in order. Pass 0 must read "oops 0", then "done".
        ASSERT_TRUE(s.write("err oops " + std::to_string(pass) + "\necho done\n", in(10s)));
        EXPECT_EQ(without_cr(read_lines(s, 2)), "oops " + std::to_string(pass) + "\ndone\n");
    }
}

TEST(ChildSession, AnEndedProgramReadsAsEndedAndWritesFailQuietly) {
    auto session = platform::start_session(helper_program(), {}, {});
    ASSERT_TRUE(session) << session.error();
    auto& s = **session;
    ASSERT_TRUE(s.write("echo bye\nexit 3\n", in(10s)));
    EXPECT_EQ(without_cr(read_lines(s, 1)), "bye\n");
    auto end = s.read(in(10s));
    // An ended program is a successful read of kind Ended, not an error, so the result is checked
    // before its kind.
    ASSERT_TRUE(end) << end.error();
    EXPECT_EQ(end->kind, SessionRead::Kind::Ended);
    // Writing to a program that has gone is an error value, never a signal.
    Status last;
    // A default Status counts as success, which lets the loop begin. The first writes may still
    // succeed while the pipe is closing, so up to 50 are tried until one fails.
    for (int i = 0; i < 50 && last; ++i) {
        last = s.write("echo anyone\n", in(1s));
    }
    EXPECT_FALSE(last);
}

TEST(ChildSession, AProgramThatStopsAnsweringIsLeftAtTheDeadlineAndEnded) {
    auto session = platform::start_session(helper_program(), {}, {});
    ASSERT_TRUE(session) << session.error();
    auto& s = **session;
    ASSERT_TRUE(s.write("hang\n", in(10s)));
    auto began = std::chrono::steady_clock::now();
    auto r = s.read(in(300ms));
    auto waited = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->kind, SessionRead::Kind::TimedOut);
    // The 50 ms below the deadline allow for coarse timers, and the upper bound is wide so that a
    // busy machine does not fail the test.
    EXPECT_GE(waited, 250ms);
    EXPECT_LT(waited, 10s);
    s.kill();
    // Killing ends the program but not the session object, which can still be read and reports the
    // end.
    auto end = s.read(in(10s));
    ASSERT_TRUE(end) << end.error();
    EXPECT_EQ(end->kind, SessionRead::Kind::Ended);
    began = std::chrono::steady_clock::now();
    // This destroys the session, so `s` must not be used afterwards. The time limit shows that the
    // destructor does not hang on a program that had stopped answering.
    session->reset();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
}

// What the helper should read back of its own priority, started the given way by this
// process (whose own priority it otherwise inherits).
std::string expected_priority(platform::ProcessPriority priority) {
    const bool background = priority == platform::ProcessPriority::Background;
#ifdef _WIN32
    return background ? "class below-normal" : "class normal";
#else
    int own = own_niceness();
    auto io = own_io_priority();
    if (background && io && (*io >> 13) != 3) {
        io = (2 << 13) | 7; // the best-effort class, its lowest level
    }
    return priority_text(background ? std::max(own, 10) : own, io);
#endif
}

TEST(ChildSession, ABackgroundProgramRunsBelowTheNormalPriorityFromItsStart) {
    for (auto priority :
         {platform::ProcessPriority::Background, platform::ProcessPriority::Normal}) {
        auto session = platform::start_session(helper_program(), {}, {}, priority);
        ASSERT_TRUE(session) << session.error();
        auto& s = **session;
        ASSERT_TRUE(s.write("priority\n", in(10s)));
        EXPECT_EQ(without_cr(read_lines(s, 1)), expected_priority(priority) + "\n");
    }
    // A program that cannot be started that way fails as any other start does.
    std::string missing = path_text(fs::path(TARVIK_HELPER_DIR) / "no-such-program");
    auto session = platform::start_session(missing, {}, {}, platform::ProcessPriority::Background);
    ASSERT_FALSE(session);
    EXPECT_TRUE(starts_with(session.error(), "could not run " + missing + ": ")) << session.error();
}

TEST(ChildSession, AMissingProgramIsNotStarted) {
    std::string missing = path_text(fs::path(TARVIK_HELPER_DIR) / "no-such-program");
    auto session = platform::start_session(missing, {}, {});
    ASSERT_FALSE(session);
    // Only the beginning is compared, because the reason after it comes from the system and
    // differs between platforms.
    EXPECT_TRUE(starts_with(session.error(), "could not run " + missing + ": ")) << session.error();
}

// A fed tool: its input written from here, its output in files, its exit code at the end.
TEST(FedTool, GivesTheExitCodeAndBothOutputsOnceItsInputIsClosed) {
    struct Case {
        const char* what;
        std::string input;
        bool ok;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {"ends with 3 of its own", "echo hi\nerr oops\nexit 3\n", false, "hi\n", "oops\n"},
        {"ends at the end of its input", "echo first\necho second\n", true, "first\nsecond\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto tool = start_fed_tool(helper_program(), {}, {});
        ASSERT_TRUE(tool) << tool.error();
        auto took = (*tool)->write(c.input, in(10s));
        ASSERT_TRUE(took) << took.error();
        EXPECT_EQ(*took, c.input.size());
        auto done = (*tool)->finish(in(10s));
        ASSERT_TRUE(done) << done.error();
        EXPECT_EQ(done->ok, c.ok);
        EXPECT_EQ(without_cr(done->out), c.out);
        EXPECT_EQ(without_cr(done->err), c.err);
    }
}

TEST(FedTool, WritesToAToolThatHasGoneFailAndAHungToolIsLeftAtTheDeadline) {
    auto gone = start_fed_tool(helper_program(), {}, {});
    ASSERT_TRUE(gone) << gone.error();
    ASSERT_TRUE((*gone)->write("exit 0\n", in(10s)));
    // Writing to a program that has gone is an error value, never a signal.
    Result<std::size_t> last = std::size_t{0};
    const std::string chunk(65536, 'x');
    for (int i = 0; i < 200 && last; ++i) {
        last = (*gone)->write(chunk, in(1s));
    }
    EXPECT_FALSE(last);

    auto hung = start_fed_tool(helper_program(), {}, {});
    ASSERT_TRUE(hung) << hung.error();
    ASSERT_TRUE((*hung)->write("hang\n", in(10s)));
    auto began = std::chrono::steady_clock::now();
    auto done = (*hung)->finish(in(300ms));
    EXPECT_GE(std::chrono::steady_clock::now() - began, 250ms);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "timed out");
    // Going away, it ends the tool.
    began = std::chrono::steady_clock::now();
    hung->reset();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
}
