// The process-wide log: one file, one line per record, "HH:MM:SS [LEVEL] message" in UTC.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace tarvik {

enum class LogLevel { Error, Warn, Info, Debug, Trace };

// Creates the folder and opens "dbserver.log" in it for appending. When that fails the
// program runs without a log and says so nowhere. A later call replaces the file.
void init_logging(const std::filesystem::path& log_folder);

// Writes one record; below info nothing is written. Safe from every thread.
void log_record(LogLevel level, std::string_view message);
inline void log_error(std::string_view m) {
    log_record(LogLevel::Error, m);
}
inline void log_warn(std::string_view m) {
    log_record(LogLevel::Warn, m);
}
inline void log_info(std::string_view m) {
    log_record(LogLevel::Info, m);
}

// A warning that a pass repeated every few seconds meets each time (the status pass every
// 5 seconds, say): written when the condition starts and not again while it lasts;
// log_cleared then writes its end once, at info level. Each condition has a key of its own;
// a new log (init_logging) forgets them all.
void log_warn_while(std::string_view key, std::string_view message);
void log_cleared(std::string_view key, std::string_view message);

// The line for a record at `when` (line feed included). Line breaks in the message are
// written as "\n" and "\r", other control characters but tab as "\xHH": a record is one line.
std::string format_log_line(LogLevel level, std::string_view message,
                            std::chrono::system_clock::time_point when);

} // namespace tarvik
