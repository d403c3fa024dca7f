// The card's line while a backup runs.
#pragma once

#include <chrono>
#include <string>

#include "base/local_time.hpp"

namespace tarvik {

// "Backup running since 02:00 (35 min)": the local start time and the whole minutes since.
std::string backup_running_text(const LocalTime& started,
                                std::chrono::system_clock::duration since);

} // namespace tarvik
