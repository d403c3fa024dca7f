/*
 * Splits a clock time into local calendar fields, whole seconds only.
 */
#include <ctime>

#include "platform/platform.hpp"

namespace tarvik::platform {

std::optional<LocalTime> to_local_time(std::chrono::system_clock::time_point when) {
    std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    if (::localtime_r(&t, &tm) == nullptr) {
        return std::nullopt;
    }
    // tm counts years from 1900 and months from 0, so 124 and 0 become 2024 and 1.
    return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min,         tm.tm_sec,     tm.tm_wday};
}

} // namespace tarvik::platform
