/*
 * Builds the card's line for a run in progress from a start time and an elapsed time that the
 * caller supplies; no clock is read here.
 */
#include "core/backup/backup_running.hpp"

#include <cstdio>

namespace tarvik {

std::string backup_running_text(const LocalTime& started,
                                std::chrono::system_clock::duration since) {
    // Rounds down, so 119 seconds show as 1 min.
    auto minutes = std::chrono::floor<std::chrono::minutes>(since).count();
    if (minutes < 0) {
        minutes = 0; // the clock was put back during the run
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "Backup running since %02d:%02d (%lld min)", started.hour,
                  started.minute, static_cast<long long>(minutes));
    return buf;
}

} // namespace tarvik
