/*
 * Writes the select list that asks for the archiver's state and turns the answer into an
 * ArchiverReading. The column order in archiver_columns_sql is the order parse_archiver_fields
 * indexes, with -1 and empty text standing for null, so the two must change together. failing()
 * works on a reading alone, without another query.
 */
#include "core/server/archiver_reading.hpp"

#include <charconv>
#include <utility>
#include <vector>

#include "base/clock_range.hpp"
#include "base/text.hpp"
#include "core/folders/archive_names.hpp"

namespace tarvik {
namespace {

// The whole field must be the number: empty text, "12x" and a value too large for T all give
// nothing.
template <typename T> std::optional<T> number(std::string_view text) {
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// A WAL file's name as the archiver reports it, or empty; anything else is not a name.
bool name_or_empty(std::string_view text) {
    return text.empty() || wal_name(text).has_value();
}

} // namespace

bool ArchiverReading::failing() const {
    if (!last_failed_time) {
        return false;
    }
    if (!last_archived_time) {
        return true;
    }
    if (*last_failed_time != *last_archived_time) {
        return *last_failed_time > *last_archived_time;
    }
    auto archived = wal_name(last_archived_wal);
    auto failed = wal_name(last_failed_wal);
    // Only two segments can be ordered; with any other name, a shared second counts as failing.
    bool segments = archived && failed && archived->kind == WalFileKind::Segment &&
                    failed->kind == WalFileKind::Segment;
    // Timeline first, then segment: after a failure on segment 5 in the same second, an archived 5
    // or 6 ends it, while 4 does not.
    return !(segments && std::pair(archived->timeline, archived->segment) >=
                             std::pair(failed->timeline, failed->segment));
}

std::string archiver_columns_sql() {
    // Floored because a cast to bigint rounds: 10.7 would become 11, a second too late.
    auto seconds = [](const char* column) {
        return std::string("coalesce(pg_catalog.floor(extract(epoch FROM ") + column +
               "))::bigint, -1)";
    };
    // The catalog's names qualified: read by the tills' role, whose search_path is its own.
    return "archived_count, coalesce(last_archived_wal, ''), " + seconds("last_archived_time") +
           ", failed_count, coalesce(last_failed_wal, ''), " + seconds("last_failed_time") +
           " FROM pg_catalog.pg_stat_archiver";
}

std::optional<ArchiverReading> parse_archiver_fields(std::string_view text) {
    const auto fields = split_fields(text);
    if (fields.size() != 6) {
        return std::nullopt;
    }
    // Two layers: the outer one empty means the field is refused, the inner one empty means the
    // event never happened (-1).
    auto when =
        [](std::string_view field) -> std::optional<std::optional<std::chrono::sys_seconds>> {
        if (field == "-1") {
            return std::optional<std::chrono::sys_seconds>();
        }
        // A time the clock cannot hold is no reading: it would overflow once compared.
        auto n = number<std::int64_t>(field);
        auto at = n && *n >= 0 ? clock_seconds(*n) : std::nullopt;
        if (!at) {
            return std::nullopt;
        }
        return std::optional(*at);
    };
    auto archived = number<std::uint64_t>(fields[0]);
    auto failed = number<std::uint64_t>(fields[3]);
    auto archived_at = when(fields[2]);
    auto failed_at = when(fields[5]);
    // One bad field drops the whole reading, so no caller gets a half-filled one.
    if (!archived || !failed || !archived_at || !failed_at || !name_or_empty(fields[1]) ||
        !name_or_empty(fields[4])) {
        return std::nullopt;
    }
    return ArchiverReading{*archived, std::string(fields[1]), *archived_at,
                           *failed,   std::string(fields[4]), *failed_at};
}

} // namespace tarvik
