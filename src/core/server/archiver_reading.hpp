// What the server says of its archiver (pg_stat_archiver), read by the kept counting session
// in the same statement as the client count, so a status pass starts no process for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvik {

struct ArchiverReading {
    std::uint64_t archived_count = 0;
    std::string last_archived_wal;
    std::optional<std::chrono::sys_seconds> last_archived_time;
    std::uint64_t failed_count = 0;
    std::string last_failed_wal;
    std::optional<std::chrono::sys_seconds> last_failed_time;

    // The last attempt failed: a failure after the last success (or no success yet). The
    // times are whole seconds, so a failure and the success that mended it can share one;
    // then a success on the failed segment or a later one (the archiver goes in order) ends it.
    bool failing() const;
    bool operator==(const ArchiverReading&) const = default;
};

// pg_stat_archiver's columns as archiver_fields reads them, '|'-separated in psql's
// unaligned output: counts, names (empty for none) and times as Unix seconds (-1 for none).
std::string archiver_columns_sql();
// The fields after the count, as psql printed them; nothing unless exactly those six.
std::optional<ArchiverReading> parse_archiver_fields(std::string_view text);

} // namespace tarvik
