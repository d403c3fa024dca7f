#include "core/server/stream_reading.hpp"

#include <vector>

#include "base/text.hpp"
#include "core/folders/archive_names.hpp"

namespace tarvik {

std::string stream_columns_sql() {
    // An aggregate gives its one row also when the slot does not exist. The current position
    // is not asked of a server that recovers: it would refuse the whole statement.
    return "SELECT CASE bool_or(active) WHEN true THEN 't' WHEN false THEN 'f' ELSE '' END, "
           "coalesce(max(restart_lsn)::text, ''), "
           "coalesce(max(wal_status), ''), CASE WHEN pg_is_in_recovery() THEN '' ELSE "
           "pg_current_wal_lsn()::text END FROM pg_replication_slots WHERE slot_name = '" +
           std::string(kStreamSlot) + "'";
}

std::optional<StreamReading> parse_stream_fields(std::string_view text) {
    const auto fields = split_fields(text);
    if (fields.size() != 4) {
        return std::nullopt;
    }
    auto lsn = [](std::string_view field, std::optional<std::uint64_t>& out) {
        if (field.empty()) {
            return true;
        }
        out = parse_lsn(field);
        return out.has_value();
    };
    StreamReading r;
    if (fields[0] == "t" || fields[0] == "f") {
        r.slot_exists = true;
        r.active = fields[0] == "t";
    } else if (!fields[0].empty()) {
        return std::nullopt;
    }
    for (char c : fields[2]) {
        if (c < 'a' || c > 'z') {
            return std::nullopt;
        }
    }
    r.wal_status = std::string(fields[2]);
    if (!lsn(fields[1], r.flushed) || !lsn(fields[3], r.current) ||
        (!r.slot_exists && (r.flushed || !r.wal_status.empty()))) {
        return std::nullopt;
    }
    return r;
}

} // namespace tarvik
