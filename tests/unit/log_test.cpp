/*
 * Checks how log records are formatted, collected and dropped. Format tests pass a fixed time to
 * format_log_line, so the whole line can be compared. The other checks use the global logging
 * calls, with LogCapture collecting the records without their time, or init_logging choosing the
 * folder.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/test_support.hpp"
#include "core/common/log.hpp"

using namespace tarvik;
using namespace tarvik::testing;

TEST(Log, LineFormatIsUtcTimeLevelAndMessage) {
    using namespace std::chrono;
    // The 999 milliseconds are cut, not rounded up to 02:04:10.
    auto when =
        sys_days{year{2025} / 6 / 3} + hours{2} + minutes{4} + seconds{9} + milliseconds{999};
    EXPECT_EQ(format_log_line(LogLevel::Warn, "x: y", when), "02:04:09 [WARN] x: y\n");
    EXPECT_EQ(format_log_line(LogLevel::Error, "e", sys_days{year{2025} / 1 / 1}),
              "00:00:00 [ERROR] e\n");
    EXPECT_EQ(format_log_line(LogLevel::Info, "i", when), "02:04:09 [INFO] i\n");
}

TEST(Log, EveryRecordIsOneLineWhateverItsMessageHolds) {
    auto when = std::chrono::sys_days{std::chrono::year{2025} / 6 / 3};
    EXPECT_EQ(format_log_line(LogLevel::Error, "pg_ctl failed: line one\r\nline two\n", when),
              "00:00:00 [ERROR] pg_ctl failed: line one\\r\\nline two\\n\n");
    // Tab and backslash pass unchanged, while ESC and DEL become visible hex escapes.
    EXPECT_EQ(format_log_line(LogLevel::Info, "a\tb \x1b[2Jc\x7f C:\\x", when),
              "00:00:00 [INFO] a\tb \\x1b[2Jc\\x7f C:\\x\n");
    LogCapture log;
    log_warn("a tool said:\nERROR:  one\nDETAIL:  two");
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"[WARN] a tool said:\\nERROR:  one\\nDETAIL:  two"}));
}

TEST(Log, DropsDebugAndKeepsEveryRecordWholeAcrossThreads) {
    LogCapture log;
    log_record(LogLevel::Debug, "hidden");
    log_record(LogLevel::Trace, "hidden");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                log_info("thread " + std::to_string(t) + " record " + std::to_string(i) + " " +
                         std::string(100, 'x'));
            }
        });
    }
    // Every writer must finish before the lines are read, or the count could fall short.
    for (auto& th : threads) {
        th.join();
    }
    auto lines = log.lines();
    // 8 threads times 200 records; a Debug or Trace record let through would make it more.
    ASSERT_EQ(lines.size(), 1600u);
    for (const auto& line : lines) {
        // Records mixed together would break the prefix or the closing run of 100 x's.
        ASSERT_EQ(line.rfind("[INFO] thread ", 0), 0u) << line;
        ASSERT_EQ(line.substr(line.size() - 100), std::string(100, 'x')) << line;
    }
}

TEST(Log, AnUnusableFolderMeansNoLogAndNoComplaint) {
    TempDir dir;
    write_text(dir / "file", "x");
    // A regular file stands where the parent folder should be, so the log folder cannot be
    // created.
    init_logging(dir / "file" / "logs");
    log_info("goes nowhere");
    EXPECT_FALSE(fs::exists(dir / "file" / "logs"));
}
