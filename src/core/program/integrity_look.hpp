// What the card says of the database's integrity: one calm line (the checksums, the last
// check, the last restore test), the problems in red, a plain note, and the tools' words for
// Details.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/integrity/integrity_records.hpp"
#include "core/server/checksum_reading.hpp"

namespace tarvik {

// A restore test older than this is amber.
inline constexpr std::chrono::days kDrillStale{8};

struct IntegrityLook {
    std::string line;
    std::vector<std::string> problems; // red
    std::optional<std::string> note;   // amber: an old test; plain: no checksums
    bool note_amber = false;
    std::string details; // the tools' own words behind Details
};

// `when` says a moment as the card does ("Sunday 03:42").
IntegrityLook integrity_look(const std::optional<ChecksumReading>& checksums,
                             const std::optional<CheckRecord>& check,
                             const std::optional<DrillRecord>& drill, bool testing,
                             std::chrono::sys_seconds now,
                             const std::function<std::string(std::chrono::sys_seconds)>& when);

} // namespace tarvik
