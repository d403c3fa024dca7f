// The ledger of what this install wrote into the far folder. The far folder is a share others
// may write, so what it holds counts only when the ledger names it: a base backup by its name,
// the SHA-256 of its backup_manifest and its cluster's system identifier; a WAL file by its
// name, size and SHA-256 (computed by the far copy while it copies). Readers look at the far
// folder only to confirm that a named entry is there at its size.
//
// The ledger is a file in the application folder (private, replaced whole), JSON:
//   {"ledger":1,
//    "bases":[{"name":"base-20250603T020000Z","manifest_sha256":"…","system_identifier":73…,
//              "timeline":1,"start":"0/2000028","end":"0/2000100","ended":1748916000}, …],
//    "wal":[["000000010000000000000003",16777216,"<sha256>",1748916060], …]}
// bases in the order this install made them (oldest first), wal by name; times are UTC
// seconds. A file that does not read exactly so (torn, foreign, too long) is refused whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tarvik {

inline constexpr std::string_view kFarLedgerFile = "far-ledger.json";
// More than a week of a busy shop's entries; a longer file is not the program's.
inline constexpr std::uintmax_t kFarLedgerLimit = 32ull * 1024 * 1024;

std::filesystem::path far_ledger_path(const std::filesystem::path& app_folder);

struct LedgerBase {
    std::string name; // "base-YYYYMMDDTHHMMSSZ"
    std::string manifest_sha256;
    std::uint64_t system_identifier = 0;
    std::uint32_t timeline = 0;
    std::uint64_t start_lsn = 0;
    std::uint64_t end_lsn = 0; // 0 when its end was not known
    std::chrono::sys_seconds ended{};
    bool operator==(const LedgerBase&) const = default;
};

struct LedgerWal {
    std::string name; // a segment's, a .history or a .backup file's
    std::uint64_t size = 0;
    std::string sha256;
    // When the local archive received it: every change it holds was made before then.
    std::chrono::sys_seconds archived{};
    bool operator==(const LedgerWal&) const = default;
};

struct FarLedger {
    std::vector<LedgerBase> bases; // oldest first, as this install made them
    std::vector<LedgerWal> wal;    // by name

    const LedgerBase* base(std::string_view name) const;
    const LedgerWal* wal_file(std::string_view name) const;
    // A base backup made again under its name goes to the end; a WAL file takes its place.
    void add_base(LedgerBase base);
    void add_wal(LedgerWal file);
    void remove_base(std::string_view name);
    void remove_wal(std::string_view name);
    bool operator==(const FarLedger&) const = default;
};

std::string far_ledger_text(const FarLedger& ledger);
// Failure: why the text is not a ledger (nothing of it is taken).
Result<FarLedger> parse_far_ledger(std::string_view text);

// The ledger in `file`: nothing when there is none; a failure when it cannot be read or is
// not one (torn, foreign, too long).
Result<std::optional<FarLedger>> read_far_ledger(const std::filesystem::path& file);
// The ledger as readers take it: the file's content, kept in memory while the file stays as
// this process last wrote or read it; empty when there is none or it is not a ledger (then
// the far folder counts for nothing until it is rebuilt).
std::shared_ptr<const FarLedger> far_ledger_snapshot(const std::filesystem::path& file);
// Writes the whole ledger (replaced whole, readable by the program only).
Status write_far_ledger(const std::filesystem::path& file, const FarLedger& ledger);
// Reads, changes and writes the ledger, one change at a time within the process. A missing
// ledger starts empty; one that is not a ledger is left alone and the change fails.
Status change_far_ledger(const std::filesystem::path& file,
                         const std::function<void(FarLedger&)>& change);

// The SHA-256 of a file, read in chunks; a file longer than `limit` is refused.
Result<std::string> file_sha256(const std::filesystem::path& file,
                                std::uintmax_t limit = std::numeric_limits<std::uintmax_t>::max());

// The cluster's system identifier: the first 8 bytes of global/pg_control (little-endian;
// ControlFileData begins with it), of a data folder or a plain base backup. Nothing when the
// file is not there or too short.
std::optional<std::uint64_t> cluster_system_identifier(const std::filesystem::path& cluster);

// "START WAL LOCATION: 0/2000028 (file 000000010000000000000002)" (or "STOP …") of a
// backup_label's or a ".backup" history file's text: the position and the timeline of the
// file it names. Nothing unless the line reads and the file holds the position.
struct WalLocation {
    std::uint64_t lsn = 0;
    std::uint32_t timeline = 0;
};
std::optional<WalLocation> label_wal_location(std::string_view text, std::string_view which);

// The ledger's entry for a checked base backup folder: the SHA-256 of its backup_manifest,
// its cluster's system identifier, its start (backup_label) and its end from the ".backup"
// history file of `wal_folder` (its STOP WAL LOCATION, its time of last write), else
// `ended_otherwise` and an unknown end position. Failure: what is missing.
Result<LedgerBase> ledger_entry_for(const std::filesystem::path& base,
                                    const std::filesystem::path& wal_folder,
                                    std::chrono::sys_seconds ended_otherwise);

} // namespace tarvik
