// What a restore to a moment reads, made ready while the server still runs: the base backup
// copied beside the data folder (on the same disk, so it later takes the data folder's name
// by a rename) and checked against its manifest, and every file of the archive the replay
// needs that only the far folder holds copied into a staging folder the server's account
// can read. Every copy is chunked and has a time limit, so a far folder that stops answering
// ends the restore before the server is stopped.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "core/common/tool_runner.hpp"
#include "core/restore/point_in_time_plan.hpp"

namespace tarvik {

// The checksum a far file must have, as the record of what this install wrote there says;
// none when nothing is recorded for it.
using FarChecksumLookup =
    std::function<std::optional<std::string>(const std::filesystem::path& far_file)>;
// Whether the staged copy of a far file is the file that was written there. The one place a
// checksum check of each far file plugs in; by default every copy is accepted.
using StagedFileCheck = std::function<Status(const std::filesystem::path& staged,
                                             const std::optional<std::string>& expected)>;

struct StagingInputs {
    std::filesystem::path pgsql_dir;    // pg_verifybackup
    std::filesystem::path local_folder; // the local backup folder
    std::optional<std::filesystem::path> far_folder;
    std::filesystem::path base_target; // where the base backup is staged
    std::filesystem::path wal_target;  // where the far-only archive files are staged
    // The whole staging's limit; none: a backup step's limit for the base backup's size.
    std::optional<std::chrono::milliseconds> limit;
    // The shop's cluster, when known: a base backup of another one is refused.
    std::optional<std::uint64_t> system_identifier;
    FarChecksumLookup expected = [](const std::filesystem::path&) {
        return std::optional<std::string>();
    };
    StagedFileCheck check = [](const std::filesystem::path&, const std::optional<std::string>&) {
        return Status{};
    };
};

// "wal-staged" in the local backup folder.
std::filesystem::path staged_wal_folder(const std::filesystem::path& local_folder);

// The system identifier in a data folder's (or base backup's) global/pg_control.
std::optional<std::uint64_t> read_system_identifier(const std::filesystem::path& data_dir);

// Stages the plan's base backup and far-only files, then verifies the staged base backup
// (pg_verifybackup against its manifest; the system identifier). On failure nothing staged is
// left, and the message says why in plain words.
Status stage_restore(ToolRunner& tools, const StagingInputs& in, const PointInTimePlan& plan);

// Deletes what stage_restore made (quietly: what cannot go is left).
void remove_staged(const StagingInputs& in);

} // namespace tarvik
