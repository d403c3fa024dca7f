#include "core/server/stream_reading.hpp"

#include <vector>

#include "base/text.hpp"
#include "core/folders/archive_names.hpp"

namespace tarvik {

std::string stream_columns_sql() {
    // An aggregate gives its one row also when the slot does not exist. The current position
    // is not asked of a server that recovers: it would refuse the whole statement. Every
    // name, type and operator is the catalog's own: the tills' role reads it, and its
    // search_path and the objects it makes in "public" are its own.
    return "SELECT CASE WHEN pg_catalog.bool_or(active) THEN 't' "
           "WHEN NOT pg_catalog.bool_or(active) THEN 'f' ELSE '' END, "
           "coalesce(pg_catalog.max(restart_lsn)::pg_catalog.text, ''), "
           "coalesce(pg_catalog.max(wal_status), ''), "
           "CASE WHEN pg_catalog.pg_is_in_recovery() THEN '' "
           "ELSE pg_catalog.pg_current_wal_lsn()::pg_catalog.text END "
           "FROM pg_catalog.pg_replication_slots WHERE slot_name OPERATOR(pg_catalog.=) '" +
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
