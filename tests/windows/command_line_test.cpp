// The quoting of the tool runner against the system's own parser of command lines.
#include <gtest/gtest.h>

#include <windows.h>

#include <shellapi.h>

#include <random>

#include "base/command_line.hpp"
#include "base/text.hpp"
#include "core/common/tool_runner.hpp"
#include "windows/win_support.hpp"

using namespace tarvik;
using namespace tarvik::testing;

namespace {

// What CommandLineToArgvW makes of the line, as UTF-8.
std::vector<std::string> split_by_windows(const std::string& line) {
    int n = 0;
    // CommandLineToArgvW reads the first token by simpler rules than the rest: there a backslash
    // is never an escape. That is why every line tested starts with a program name, and the
    // arguments under test come after it.
    wchar_t** argv = CommandLineToArgvW(path_from_text(line).c_str(), &n);
    std::vector<std::string> out;
    // A failed split leaves `argv` null and the result empty. Callers check for that before they
    // look at the first element.
    for (int i = 0; argv != nullptr && i < n; ++i) {
        out.push_back(path_text(argv[i]));
    }
    // The pointers and the strings they point to lie in one block, so a single LocalFree releases
    // them all; a null pointer does no harm.
    LocalFree(argv);
    return out;
}

// Arguments made of the characters that matter to the convention: blanks, tabs, quotes,
// runs of backslashes (before quotes, before blanks, at the end) and non-ASCII text.
std::vector<std::string> random_args(std::mt19937& rng) {
    static const std::vector<std::string> pieces = {"a",
                                                    "Z",
                                                    " ",
                                                    "\t",
                                                    "\"",
                                                    "\\",
                                                    "\\\\",
                                                    "\\\"",
                                                    "\\\\\"",
                                                    "=",
                                                    "caf\xC3\xA9",
                                                    "\xE2\x82\xAC",
                                                    "\xF0\x9F\x98\x80",
                                                    "'",
                                                    "%PATH%",
                                                    "^",
                                                    "&",
                                                    "|"};
    // Both ranges include their ends, so a round can have no arguments at all, and an argument can
    // be empty. An empty one survives only if the line holds a pair of quotes for it.
    std::uniform_int_distribution<int> count(0, 5), length(0, 7);
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    std::vector<std::string> args(count(rng));
    for (auto& a : args) {
        int n = length(rng);
        for (int i = 0; i < n; ++i) {
            a += pieces[pick(rng)];
        }
    }
    return args;
}

} // namespace

TEST(WindowsCommandLine, EveryArgumentComesBackWholeFromCommandLineToArgvW) {
    // The fixed seed repeats the same arguments on every run with the same standard library, so a
    // failing round can be reproduced.
    std::mt19937 rng(20250603);
    // The blanks in the program's path check that it is quoted too: unquoted, it would come back
    // cut off at `C:\Program`.
    const std::string program = "C:\\Program Files\\Tarvik DB\\pgsql\\bin\\psql.exe";
    for (int round = 0; round < 400; ++round) {
        auto args = random_args(rng);
        std::string line = windows_command_line(program, args);
        auto parsed = split_by_windows(line);
        // This has to stop the test, because `parsed[0]` and `begin() + 1` below need at least one
        // element.
        ASSERT_FALSE(parsed.empty()) << line;
        EXPECT_EQ(parsed[0], program) << line;
        std::vector<std::string> rest(parsed.begin() + 1, parsed.end());
        ASSERT_EQ(rest, args) << "command line: " << line;
    }
}

TEST(WindowsCommandLine, FixedHardCasesRoundTrip) {
    // The argument `a b\` shows the trap: it needs quotes for its blank, and a lone backslash
    // before the closing quote would make that quote literal. It has to be written as `"a b\\"`,
    // which the parser halves to one backslash. In `a\` no quote follows, so its backslash stands
    // for itself.
    const std::vector<std::vector<std::string>> cases = {
        {""},
        {"", ""},
        {"\\"},
        {"a\\", "b"},
        {"a b\\"},
        {"a b\\\\"},
        {"\\\\server\\share\\pos \"backups\"\\"},
        {"\"", "\"\"", "\\\"\\"},
        {"\t"},
        {"name=Tarvik POS DB", "localport=7432"},
    };
    for (const auto& args : cases) {
        std::string line = windows_command_line("prog.exe", args);
        auto parsed = split_by_windows(line);
        ASSERT_FALSE(parsed.empty()) << line;
        EXPECT_EQ(std::vector<std::string>(parsed.begin() + 1, parsed.end()), args) << line;
    }
}

TEST(WindowsCommandLine, ArgumentsReachARealChildProcessIntact) {
    std::mt19937 rng(7432);
    for (int round = 0; round < 8; ++round) {
        auto args = random_args(rng);
        // Even rounds end with a trailing backslash and odd ones with an empty argument, the two
        // endings most easily lost at the end of a line.
        args.push_back(round % 2 ? "" : "trailing\\");
        auto r = run_tool(helper_exe("helper_args"), args);
        ASSERT_TRUE(r) << r.error();
        std::string expected;
        for (const auto& a : args) {
            // Hex keeps tabs, quotes and non-ASCII bytes out of the child's output, so the
            // comparison tests the arguments and not the encoding of the pipe.
            expected += "arg:" + hex(a) + "\n";
        }
        // With no additions to the environment the child must report its probe variable as unset,
        // and its standard input must be at its end at once.
        expected += "probe:(unset)\nstdin:eof\n";
        EXPECT_EQ(r->out, expected) << windows_command_line("helper_args.exe", args);
    }
}
