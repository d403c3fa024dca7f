// What the server says of the far folder's stream: its replication slot (pg_replication_slots,
// which the tills' role may read) and where the server's WAL stands now. Read by the kept
// counting session in the same statement as the client count, so a status pass starts no
// process for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvik {

// The replication slot the stream to the far folder keeps its place in.
inline constexpr std::string_view kStreamSlot = "tarvik_far";

struct StreamReading {
    bool slot_exists = false;
    bool active = false; // a receiver is connected to the slot
    // For a physical slot: the flush position the receiver last reported.
    std::optional<std::uint64_t> flushed;
    std::string wal_status; // "reserved", "extended", "unreserved", "lost", or empty
    // pg_current_wal_lsn(); none while the server recovers (a restore to a moment).
    std::optional<std::uint64_t> current;
    // When the server gave this reading (set by whoever asked it).
    std::chrono::system_clock::time_point read_at{};

    bool lost() const { return wal_status == "lost"; }
    bool operator==(const StreamReading&) const = default;
};

// The columns stream_fields reads, one row, '|'-separated in psql's unaligned output:
// active ("t", "f", or empty without the slot), restart_lsn, wal_status, the current LSN.
std::string stream_columns_sql();
// Those four fields as psql printed them; nothing unless exactly four that read.
std::optional<StreamReading> parse_stream_fields(std::string_view text);

} // namespace tarvik
