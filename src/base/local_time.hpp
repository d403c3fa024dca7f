// Local date and time, broken down. The platform converts a clock reading into one
// (platform::to_local_time).
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace tarvik {

struct LocalTime {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    int weekday = 0; // 0 = Sunday
};

// "%a %d %b %Y %H:%M" with English day and month names, whatever the process locale.
std::string format_local_time(const LocalTime& t);
// The same with the seconds: "%a %d %b %Y %H:%M:%S" (backups a minute apart stay apart).
std::string format_local_time_seconds(const LocalTime& t);

} // namespace tarvik
