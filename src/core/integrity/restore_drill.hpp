// The test of a restore: the newest base backup of this machine's backup folder and its
// archive restored for real into a scratch folder beside them, the server of the cluster's
// own major started there on a private port of 127.0.0.1 (archiving and the stream off),
// replayed to the newest archived segment, checked with pg_amcheck, its row counts compared
// with the live database's, a till's login tried, then stopped and removed. Every tool runs
// below the normal priority, and a backup or a restore asked for meanwhile ends it at once
// (MaintenanceLock::Test). What it does, at length: docs/restore.md.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "core/common/environment.hpp"
#include "core/common/maintenance_lock.hpp"
#include "core/common/tool_runner.hpp"
#include "core/integrity/integrity_records.hpp"

namespace tarvik {

// The scratch folder: local backup folder + "restore-test" (a name the keeping never lists).
std::filesystem::path drill_folder(const std::filesystem::path& local_folder);

// The failure text of a test ended because a backup or a restore was asked for.
inline constexpr std::string_view kDrillEnded =
    "The restore test was ended: a backup or a restore was asked for.";

struct DrillInputs {
    std::filesystem::path pgsql_dir;
    std::filesystem::path data_dir;     // the live data folder (its owner runs the copy)
    std::filesystem::path local_folder; // the local backup folder
    std::uint16_t live_port = 0;
    std::string password;     // the superuser's
    std::string pos_password; // the tills'
    // The program whose fetch mode serves the archive (Windows); none: cp through sh.
    std::optional<std::filesystem::path> fetch_program;
    const std::atomic<bool>* stop = nullptr;
    std::chrono::milliseconds replay_limit{std::chrono::hours(6)};
    std::chrono::milliseconds archive_wait{std::chrono::minutes(2)};
    // The port the copy's server listens on; none: a free one picked at random.
    std::optional<std::uint16_t> port;
};

// Row counts per table ("schema.table") with what the live database's statistics say was
// inserted and deleted in it.
struct TableRows {
    std::uint64_t rows = 0;
    std::uint64_t changes = 0;
    bool operator==(const TableRows&) const = default;
};
using TableCounts = std::map<std::string, TableRows>;
// psql's "name|rows|changes" lines; lines that do not read are left out.
TableCounts parse_table_counts(std::string_view text);
// The first table whose restored count differs from the live one by more than the changes
// the live statistics counted since the moment (`before`: the changes then), in plain
// words; nothing when every table both hold agrees.
std::optional<std::string> count_mismatch(const TableCounts& restored, const TableCounts& live,
                                          const TableCounts& before);

// The test itself; the record says whether it passed and why not. Failure: it was ended by a
// stop (kDrillEnded), or there was nothing to test.
Result<DrillRecord> run_drill(ToolRunner& tools, const DrillInputs& inputs);

// The installed server's test, when no backup or restore runs: recorded in the application
// folder. Failure: it could not begin (a run under way, nothing to test) or was ended.
Result<DrillRecord> test_a_restore(Environment& env, MaintenanceLock& maintenance);

} // namespace tarvik
