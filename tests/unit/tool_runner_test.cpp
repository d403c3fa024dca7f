/*
 * Runs small helper programs to check what run_tool gives back: output, failure texts, arguments,
 * time limits and the temporary folders it must not leave behind. A run has two levels of outcome:
 * an error means that the program could not be started or was ended, while a program that ran and
 * failed gives a value whose ok is false. Tests that count temporary folders first create an
 * OwnTempFolder, because the count reads the system's temporary folder. The rest covers program
 * lookup through PATH and the building of SQL literals, psql arguments and Windows command lines.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include "base/command_line.hpp"
#include "base/text.hpp"
#include "common/test_support.hpp"
#include "core/common/tool_runner.hpp"

using namespace tarvik;
using namespace tarvik::testing;

namespace {

std::string helper(const std::string& name) {
#ifdef _WIN32
    return path_text(fs::path(TARVIK_HELPER_DIR) / (name + ".exe"));
#else
    return path_text(fs::path(TARVIK_HELPER_DIR) / name);
#endif
}

// The system's temporary folder is a folder of the test's own while this lives: other
// programs on the machine (tests running at the same time) make and remove "tarvik-" folders
// in the shared one, so only a private one can be counted.
class OwnTempFolder {
  public:
    // dir_ already exists when this body runs. Each old value is copied into a string before
    // set_env, because the pointer from getenv may not survive a change of the variable.
    OwnTempFolder() {
        for (const char* name : {"TMPDIR", "TMP", "TEMP"}) {
            const char* old = std::getenv(name);
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            set_env(name, path_text(dir_.path()));
        }
    }
    // This body runs before dir_ is destroyed, so the variables stop pointing at the folder before
    // it goes. A variable that was not set is removed again, not left empty.
    ~OwnTempFolder() {
        for (const auto& [name, old] : saved_) {
            old ? set_env(name, *old) : unset_env(name);
        }
    }

  private:
    TempDir dir_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Names starting with "tarvik-test-" are left out of the count, so only the other "tarvik-"
// folders can change it.
std::size_t tarvik_temp_folders() {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
        n += starts_with(path_text(e.path().filename()), "tarvik-") &&
             !starts_with(path_text(e.path().filename()), "tarvik-test-");
    }
    return n;
}

// Makes bytes comparable as plain ASCII. The loop variable is unsigned because a negative char
// would be widened and print as ffffffc3 instead of c3; buf holds two digits and the closing zero.
std::string hex(const std::string& s) {
    std::string out;
    char buf[3];
    for (unsigned char c : s) {
        std::snprintf(buf, sizeof buf, "%02x", c);
        out += buf;
    }
    return out;
}

} // namespace

TEST(ToolRunner, FailureTextsFollowTheOutputOfTheProgram) {
    struct Case {
        const char* helper;
        bool ok;
        const char* message;
    };
    // The last row fixes the order when both streams have text: the error stream first, then the
    // output, on separate lines.
    const Case cases[] = {
        {"helper_silent_fail", false, "the program failed and said nothing"},
        {"helper_boom", false, "boom"},
        {"helper_e_then_o", false, "E\nO"},
    };
    for (const auto& c : cases) {
        auto r = run_tool(helper(c.helper), {});
        // The run itself succeeded although each of these programs failed; that is told by ok and
        // not by an error.
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->ok, c.ok) << c.helper;
        EXPECT_EQ(tool_failure_text(*r), c.message) << c.helper;
    }
    auto warn = run_tool(helper("helper_warn_ok"), {});
    ASSERT_TRUE(warn);
    EXPECT_TRUE(warn->ok);
    // Both streams are kept as written, with the leading blanks and the line end.
    EXPECT_EQ(warn->err, "  careful\n");
    EXPECT_EQ(warn->out, "done\n");
}

TEST(ToolRunner, BadBytesBecomeReplacementCharacters) {
    auto r = run_tool(helper("helper_bad_utf8"), {});
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->ok);
    // Each bad byte becomes U+FFFD, the bytes EF BF BD. The literal is split because a "b" right
    // after \xBD would be read as another hex digit.
    EXPECT_EQ(r->out, "a\xEF\xBF\xBD"
                      "b\xEF\xBF\xBD");
}

TEST(ToolRunner, ArgumentsEnvironmentAndInputReachTheProgramIntact) {
    // Each value breaks under a different quoting mistake: an empty one disappears, a blank
    // splits, a quote or a final backslash runs into what follows, and the last has a letter of
    // two UTF-8 bytes.
    std::vector<std::string> args = {
        "", "two words", "quote\"d", "back\\slash\\", "name=Tarvik POS DB", "caf\xC3\xA9"};
    auto r = run_tool(helper("helper_args"), args, {{"TARVIK_PROBE", "set by caller"}});
    ASSERT_TRUE(r) << r.error();
    std::string expected;
    for (const auto& a : args) {
        expected += "arg:" + hex(a) + "\n";
    }
    // The program finds the end of its input at once, so a tool that reads stdin cannot wait for a
    // keyboard.
    expected += "probe:set by caller\nstdin:eof\n";
    EXPECT_EQ(r->out, expected);
}

TEST(ToolRunner, AMissingProgramIsNotRunAndLeavesNoTemporaryFolder) {
    OwnTempFolder own;
    auto before = tarvik_temp_folders();
    // The path is taken after OwnTempFolder has moved the temporary folder, so it lies in an empty
    // private one.
    std::string missing = path_text(fs::temp_directory_path() / "no-such-tool.exe");
    auto r = run_tool(missing, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("could not run " + missing + ": ", 0), 0u) << r.error();
    EXPECT_NE(r.error().find("(os error "), std::string::npos) << r.error();
    EXPECT_EQ(tarvik_temp_folders(), before);
    // The same count after a program that did run and failed: cleaning up does not depend on how
    // the run ended.
    ASSERT_TRUE(run_tool(helper("helper_boom"), {}));
    EXPECT_EQ(tarvik_temp_folders(), before);
}

TEST(ToolRunner, ReturnsWhenTheProgramEndsEvenIfItsChildHoldsTheOutput) {
    auto start = std::chrono::steady_clock::now();
    auto r = run_tool(helper("helper_lasting_child"), {});
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->out, "parent");
    // Waiting for the output to close, and not for the program to end, would last as long as the
    // child holds it.
    EXPECT_LT(took, std::chrono::seconds(10));
}

TEST(ToolRunner, AProgramPastItsTimeLimitIsEndedAndTheRunSaysSo) {
    // The helper sleeps for 20 seconds when given an argument.
    OwnTempFolder own;
    const auto before = tarvik_temp_folders();
    const auto start = std::chrono::steady_clock::now();
    auto r =
        run_tool(helper("helper_lasting_child"), {"sleep"}, {}, std::chrono::milliseconds(500));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), helper("helper_lasting_child") +
                             " did not finish within 500 milliseconds and was ended");
    // The bound lies below the helper's 20 seconds of sleep, so it cannot be met by letting the
    // program finish.
    EXPECT_LT(took, std::chrono::seconds(15));
    EXPECT_EQ(tarvik_temp_folders(), before);
    // A program that ends in time is not touched by its limit.
    auto quick = run_tool(helper("helper_e_then_o"), {}, {}, std::chrono::seconds(60));
    ASSERT_TRUE(quick) << quick.error();
    EXPECT_EQ(quick->err, "E");
    // The unit follows the limit: 500 milliseconds is written in milliseconds above, 15 seconds in
    // seconds here.
    EXPECT_EQ(platform::time_limit_text("sc.exe", std::chrono::seconds(15)),
              "sc.exe did not finish within 15 seconds and was ended");
}

#ifndef _WIN32
// A program the elevated program runs by bare name ("sc.exe") comes from an absolute folder
// of PATH; one planted in the working folder is never run, whatever PATH says about it.
TEST(ToolRunner, AToolByBareNameIsNeverTakenFromTheWorkingFolder) {
    TempDir work;
    TempDir bin;
    // Either planted script creates this file when it runs, so the check at the end catches a run
    // even if its output went unnoticed.
    const fs::path marker = work / "planted-ran";
    const std::string planted = "#!/bin/sh\necho planted > '" + path_text(marker) + "'\n";
    write_text(work / "sc.exe", planted);
    fs::create_directories(work / "rel");
    write_text(work / "rel" / "sc.exe", planted);
    write_text(bin / "sc.exe", "#!/bin/sh\necho real \"$@\"\n");
    for (const auto& file : {work / "sc.exe", work / "rel" / "sc.exe", bin / "sc.exe"}) {
        // Without the execute right the planted files could be passed over for that reason alone,
        // and the test would prove nothing.
        fs::permissions(file, fs::perms::owner_all);
    }
    const std::string real = path_text(bin.path());
    // PATH and the working folder as they were, whatever happens below.
    struct Restore {
        std::optional<std::string> path =
            std::getenv("PATH") ? std::optional<std::string>(std::getenv("PATH")) : std::nullopt;
        fs::path cwd = fs::current_path();
        // A failed ASSERT leaves the test early, and this still runs. Being declared after work
        // and bin, it also runs before they are destroyed, so the process has left the folder by
        // the time it is removed.
        ~Restore() {
            fs::current_path(cwd);
            path ? set_env("PATH", *path) : unset_env("PATH");
        }
    } restore;
    fs::current_path(work.path());

    struct Case {
        std::string path;
        bool found;
    };
    // An empty entry in PATH traditionally means the working folder, so ":" + real and real + ":"
    // are tried as well as "." and "rel". Such entries are skipped and the search goes on to the
    // absolute one.
    const Case cases[] = {
        {"", false},         {".", false},          {"rel", false},     {":" + real, true},
        {".:" + real, true}, {"rel:" + real, true}, {real + ":", true}, {"./:" + real, true},
    };
    for (const auto& c : cases) {
        set_env("PATH", c.path);
        auto r = run_tool("sc.exe", {"query"});
        if (c.found) {
            ASSERT_TRUE(r) << c.path << ": " << r.error();
            EXPECT_EQ(r->out, "real query\n") << c.path;
        } else {
            ASSERT_FALSE(r) << c.path;
            EXPECT_EQ(r.error().rfind("could not run sc.exe: ", 0), 0u) << r.error();
        }
        // A session must find or refuse the program just as run_tool does.
        EXPECT_EQ(platform::start_session("sc.exe", {}, {}).ok(), c.found) << c.path;
    }
    EXPECT_EQ(platform::find_program("/bin/sh").value(), fs::path("/bin/sh"));
    EXPECT_FALSE(platform::find_program(""));
    EXPECT_FALSE(fs::exists(marker)) << "the planted sc.exe ran";
}
#endif

TEST(ToolRunner, SharedHelpers) {
    EXPECT_EQ(sql_literal(""), "''");
    EXPECT_EQ(sql_literal("O'Brien"), "'O''Brien'");
    // A backslash stays single, since it is an ordinary character in a standard SQL string; only
    // the single quote is doubled.
    EXPECT_EQ(sql_literal("a\\b"), "'a\\b'");
    auto args = psql_args(5432, "tarvik_pos", "pos", "SELECT 1");
    ASSERT_EQ(args.size(), 15u);
    EXPECT_EQ(args[3], "5432");
    // The order is part of the contract, since other tests read the user at index 5. -w keeps psql
    // from asking for a password, -t and -A reduce the answer to bare values, and ON_ERROR_STOP
    // makes a failing script end with an error.
    EXPECT_EQ(args, (std::vector<std::string>{"-h", "127.0.0.1", "-p", "5432", "-U", "tarvik_pos",
                                              "-d", "pos", "-w", "-t", "-A", "-v",
                                              "ON_ERROR_STOP=1", "-c", "SELECT 1"}));
    EXPECT_EQ(pg_tool_path("pg", "psql.exe"), fs::path("pg") / "bin" / "psql.exe");
}

TEST(CommandLine, QuotesOnlyWhatNeedsIt) {
    EXPECT_EQ(windows_command_line("C:\\a b\\x.exe", {"plain", "", "two words", "a\"b", "end\\",
                                                      "sp ace\\", "q\\\"x"}),
              "\"C:\\a b\\x.exe\" plain \"\" \"two words\" a\\\"b end\\ \"sp ace\\\\\" q\\\\\\\"x");
    EXPECT_EQ(quote_windows_argument("name=Tarvik POS DB"), "\"name=Tarvik POS DB\"");
    EXPECT_EQ(quote_windows_argument("tab\there"), "\"tab\there\"");
}
