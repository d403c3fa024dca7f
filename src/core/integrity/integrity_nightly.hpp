// What follows the night's backup run: the integrity check of "pos" (every row looked up in
// its indexes too on the night of the weekly restore test), then the restore test itself once
// the last one is a week old.
#pragma once

#include <chrono>
#include <optional>

#include "core/common/environment.hpp"
#include "core/common/maintenance_lock.hpp"
#include "core/integrity/integrity_records.hpp"

namespace tarvik {

inline constexpr std::chrono::days kDrillEvery{7};

// Whether the weekly test is due at `now` given the last one (none: never tested).
bool drill_due(const std::optional<DrillRecord>& last, std::chrono::sys_seconds now);

// The check, then the test when due; each logs what it found and keeps its record.
void after_nightly_backup(Environment& env, MaintenanceLock& maintenance,
                          std::chrono::system_clock::time_point now);

} // namespace tarvik
