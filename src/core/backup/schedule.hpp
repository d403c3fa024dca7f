// The nightly backup: due once a day from the backup hour, held back an hour after a failure.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "base/local_time.hpp"
#include "core/backup/backup_needs.hpp"

namespace tarvik {

// Whether the day's backup is due at `now`, given the newest dump's local time.
bool backup_due(std::uint8_t backup_hour, const LocalTime& now,
                const std::optional<LocalTime>& newest);

// What the loop reads from the world, so tests can run it on their own clock.
struct ScheduleClock {
    std::function<LocalTime()> local_now;
    std::function<std::chrono::steady_clock::time_point()> monotonic_now;
    // Local time of a file's last modification; nothing when it cannot be read.
    std::function<std::optional<LocalTime>(const std::filesystem::path&)> modified_local;
    std::function<void(std::chrono::seconds)> sleep;
    // The current UTC time, which dump names are compared with; the system clock when unset.
    std::function<std::chrono::system_clock::time_point()> utc_now;
};
ScheduleClock system_schedule_clock();

// One check of the loop (steps 1 to 5); returns whether run_backup was called.
bool nightly_check(const BackupNeeds& needs, const ScheduleClock& clock,
                   const std::function<Status(const BackupNeeds&)>& backup);
// The loop: a check at once, then one every 300 seconds, for ever; `after_backup` (when set)
// runs after each nightly backup run, whatever its outcome.
[[noreturn]] void nightly_loop(const BackupNeeds& needs, const ScheduleClock& clock,
                               const std::function<void()>& after_backup = {});

} // namespace tarvik
