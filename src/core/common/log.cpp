/*
 * Formats records and appends them to one file that the whole process shares. The mutex, the open
 * file and the set of active warning keys are function-local statics, and the mutex guards the
 * other two. init_logging puts a file in place; until then log_record drops what it gets. The
 * paired calls log_warn_while and log_cleared add and remove a key, then go through log_record
 * like other callers.
 */
#include "core/common/log.hpp"

#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>

#include "platform/platform.hpp"

namespace tarvik {
namespace {

std::mutex& log_mutex() {
    static std::mutex m;
    return m;
}

std::unique_ptr<platform::AppendFile>& log_file() {
    static std::unique_ptr<platform::AppendFile> file;
    return file;
}

// Keys of the repeated warnings that are on; guarded by log_mutex.
std::set<std::string, std::less<>>& active_warnings() {
    static std::set<std::string, std::less<>> keys;
    return keys;
}

const char* level_name(LogLevel level) {
    switch (level) {
    case LogLevel::Error:
        return "ERROR";
    case LogLevel::Warn:
        return "WARN";
    case LogLevel::Info:
        return "INFO";
    case LogLevel::Debug:
        return "DEBUG";
    case LogLevel::Trace:
        return "TRACE";
    }
    return "INFO";
}

} // namespace

void init_logging(const std::filesystem::path& log_folder) {
    std::error_code ec;
    std::filesystem::create_directories(log_folder, ec);
    // Opened before the lock is taken, so a slow disk doesn't hold up threads that are logging. A
    // null result leaves the process without a log.
    auto file = platform::open_append_shared(log_folder / "dbserver.log");
    std::lock_guard lock(log_mutex());
    log_file() = std::move(file);
    active_warnings().clear();
}

std::string format_log_line(LogLevel level, std::string_view message,
                            std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    // Taking whole days off leaves the time of day in UTC: 3661 seconds past midnight gives
    // 01:01:01.
    auto since_midnight = floor<seconds>(when) - floor<days>(when);
    hh_mm_ss<seconds> t(since_midnight);
    char stamp[16];
    std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d", static_cast<int>(t.hours().count()),
                  static_cast<int>(t.minutes().count()), static_cast<int>(t.seconds().count()));
    std::string line = stamp;
    line += " [";
    line += level_name(level);
    line += "] ";
    // One record is one line: line breaks (and the other control characters, which could
    // move a terminal's cursor) inside the message are written as escapes.
    for (char ch : message) {
        // Where char is signed, the bytes of a non-ASCII letter are negative and would pass the "<
        // 0x20" test; as unsigned they are copied unchanged.
        auto c = static_cast<unsigned char>(ch);
        if (ch == '\n') {
            line += "\\n";
        } else if (ch == '\r') {
            line += "\\r";
        } else if ((c < 0x20 && ch != '\t') || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            line += escaped;
        } else {
            line += ch;
        }
    }
    line += '\n';
    return line;
}

void log_record(LogLevel level, std::string_view message) {
    if (level == LogLevel::Debug || level == LogLevel::Trace) {
        return;
    }
    // The line is built outside the lock to keep the locked part short, so two threads' records
    // can land slightly out of time order.
    std::string line = format_log_line(level, message, std::chrono::system_clock::now());
    std::lock_guard lock(log_mutex());
    if (log_file()) {
        log_file()->append(line);
    }
}

} // namespace tarvik

namespace tarvik {

void log_warn_while(std::string_view key, std::string_view message) {
    {
        std::lock_guard lock(log_mutex());
        // emplace reports false when the key is already there, which means the warning has been
        // written. The inner block must end before log_warn, because log_record takes the same
        // non-recursive mutex.
        if (!active_warnings().emplace(key).second) {
            return;
        }
    }
    log_warn(message);
}

void log_cleared(std::string_view key, std::string_view message) {
    {
        std::lock_guard lock(log_mutex());
        auto it = active_warnings().find(key);
        // Without a warning that is on there is no end to report, so callers may call this on each
        // good pass.
        if (it == active_warnings().end()) {
            return;
        }
        active_warnings().erase(it);
    }
    log_info(message);
}

} // namespace tarvik
