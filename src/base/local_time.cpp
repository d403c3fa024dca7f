/*
 * Renders a broken-down local time as English text from its own name tables, with one shared
 * helper behind both public forms, which differ only in the seconds.
 */
#include "base/local_time.hpp"

#include <cstdio>

namespace tarvik {

namespace {

std::string format(const LocalTime& t, bool seconds) {
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char buf[48];
    // Both indexes are wrapped into the tables, negatives included: weekday -1 gives 6, "Sat", and
    // month 0, as in a default LocalTime, gives 11, "Dec".
    std::snprintf(buf, sizeof buf, "%s %02d %s %04d %02d:%02d", days[(t.weekday % 7 + 7) % 7],
                  t.day, months[((t.month - 1) % 12 + 12) % 12], t.year, t.hour, t.minute);
    std::string text = buf;
    if (seconds) {
        std::snprintf(buf, sizeof buf, ":%02d", t.second);
        text += buf;
    }
    return text;
}

} // namespace

std::string format_local_time(const LocalTime& t) {
    return format(t, false);
}

std::string format_local_time_seconds(const LocalTime& t) {
    return format(t, true);
}

} // namespace tarvik
