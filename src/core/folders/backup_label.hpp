// A base backup's backup_label, as pg_basebackup writes it: where the backup's WAL starts.
// The one reader of it, for the restore and the keeping alike; the label lies in a backup
// folder others may write, so only a label as the server writes it reads at all.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace tarvik {

// The timeline and the segment the backup started in, and the position itself.
struct LabelStart {
    std::uint32_t timeline = 0;
    std::uint64_t segment = 0;
    std::uint64_t lsn = 0;
    bool operator==(const LabelStart&) const = default;
};

// From the label's text: exactly one "START WAL LOCATION: <lsn> (file <segment>)" whose
// segment holds the position, and at most one "START TIMELINE: <n>" that agrees with it.
// Nothing for anything else (two start lines read two ways, so neither counts).
std::optional<LabelStart> parse_backup_label(std::string_view text);

// The same from a base backup folder's backup_label (a few hundred bytes; one over 64 KiB
// is not a label); nothing when it cannot be read.
std::optional<LabelStart> read_backup_label(const std::filesystem::path& base_backup);

} // namespace tarvik
