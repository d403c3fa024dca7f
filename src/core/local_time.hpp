// Local date and time, broken down.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace tarvik {

struct LocalTime {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    int weekday = 0; // 0 = Sunday
};

// The time in the machine's time zone (the platform converts).
std::optional<LocalTime> to_local_time(std::chrono::system_clock::time_point when);

// "%a %d %b %Y %H:%M" with English day and month names, whatever the process locale.
std::string format_local_time(const LocalTime& t);

} // namespace tarvik
