// What the server says of the data checksums of "pos" (pg_stat_database), read by the kept
// counting session in the same statement as the client count: a page whose checksum does not
// match is seen at the first status pass after a read met it, with no process started for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvik {

struct ChecksumReading {
    bool enabled = false;       // the cluster was made (or switched) with data checksums
    std::uint64_t failures = 0; // pages read whose checksum did not match, since the stats began
    std::optional<std::chrono::sys_seconds> last_failure;

    bool operator==(const ChecksumReading&) const = default;
};

// One row of three columns, '|'-separated in psql's unaligned output: "on" or "off", the
// failures (0 without checksums) and the last one's time as Unix seconds (-1 for none).
std::string checksum_columns_sql();
// Those three fields as psql printed them; nothing unless exactly three that read.
std::optional<ChecksumReading> parse_checksum_fields(std::string_view text);

} // namespace tarvik
