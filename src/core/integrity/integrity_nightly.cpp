/*
 * Decides once whether the restore test is due, then uses that answer both for the depth of the
 * integrity check and for running the test after it.
 */
#include "core/integrity/integrity_nightly.hpp"

#include "core/common/log.hpp"
#include "core/integrity/integrity_check.hpp"
#include "core/integrity/restore_drill.hpp"

namespace tarvik {

// The hour's slack allows for nights that start a little earlier: after 6 days 23 h 30 min the
// test is due, after 6 days 22 h it is not.
bool drill_due(const std::optional<DrillRecord>& last, std::chrono::sys_seconds now) {
    // A record dated after now (the clock was ahead) does not hold the test back.
    return !last || last->at > now || now - last->at >= kDrillEvery - std::chrono::hours(1);
}

void after_nightly_backup(Environment& env, MaintenanceLock& maintenance,
                          std::chrono::system_clock::time_point now) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
    const bool test_night = drill_due(read_drill_record(env.app_folder()), seconds);
    (void)check_integrity(env, test_night, now);
    if (test_night) {
        if (auto tested = test_a_restore(env, maintenance); !tested) {
            log_info("the weekly restore test did not run: " + tested.error());
        }
    }
}

} // namespace tarvik
