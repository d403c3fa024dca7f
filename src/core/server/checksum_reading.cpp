#include "core/server/checksum_reading.hpp"

#include <charconv>
#include <vector>

#include "base/clock_range.hpp"
#include "base/text.hpp"
#include "core/common/database_names.hpp"
#include "core/common/tool_runner.hpp"

namespace tarvik {

std::string checksum_columns_sql() {
    // Aggregates, so the one row comes whatever pg_stat_database holds. Every name is the
    // catalog's own: the tills' role reads it, with a search_path of its own.
    return "SELECT pg_catalog.current_setting('data_checksums'), "
           "coalesce(pg_catalog.max(checksum_failures), 0), "
           "coalesce(pg_catalog.max(pg_catalog.floor(extract(epoch FROM "
           "checksum_last_failure)))::pg_catalog.int8, -1) "
           "FROM pg_catalog.pg_stat_database WHERE datname OPERATOR(pg_catalog.=) " +
           sql_literal(kPosDatabase);
}

std::optional<ChecksumReading> parse_checksum_fields(std::string_view text) {
    const auto fields = split_fields(text);
    if (fields.size() != 3 || (fields[0] != "on" && fields[0] != "off")) {
        return std::nullopt;
    }
    auto number = [](std::string_view field, auto& out) {
        auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), out);
        return !field.empty() && ec == std::errc() && end == field.data() + field.size();
    };
    ChecksumReading r;
    r.enabled = fields[0] == "on";
    std::int64_t last = 0;
    if (!number(fields[1], r.failures) || !number(fields[2], last)) {
        return std::nullopt;
    }
    if (last != -1) {
        // A time the clock cannot hold is no reading.
        auto at = last >= 0 ? clock_seconds(last) : std::nullopt;
        if (!at) {
            return std::nullopt;
        }
        r.last_failure = *at;
    }
    return r;
}

} // namespace tarvik
