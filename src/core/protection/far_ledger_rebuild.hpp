// The ledger of the far folder made again when it is lost: on a new machine after a disaster,
// at the first start after the ledger came in, or when its file does not read. Trusted are
// the local backup folder (private to the server and the program) and the far base backups
// that pg_verifybackup accepts (every file against its manifest, and the WAL they need parsed
// from the far archive) whose cluster is the shop's. Far WAL the local archive also holds is
// left to the far copy, which enters each once its bytes equal the local file's; far-only WAL
// counts only as far as an accepted far base backup's own WAL check reached (its start to its
// end). Far base backups of another cluster are never entered, and the owner is told.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "core/common/tool_runner.hpp"

namespace tarvik {

struct LedgerRebuildInputs {
    std::filesystem::path pg_verifybackup;
    std::filesystem::path data_dir;
    std::filesystem::path local_folder;
    std::filesystem::path far_folder;
    std::filesystem::path ledger_file;
    std::chrono::milliseconds verify_limit{std::chrono::hours(2)};
};

struct LedgerRebuild {
    std::vector<std::string> local_bases;   // entered from the local backup folder
    std::vector<std::string> far_bases;     // far-only ones pg_verifybackup accepted
    std::vector<std::string> foreign_bases; // far ones of another cluster
    std::vector<std::string> refused_bases; // far ones pg_verifybackup refused
    std::size_t far_only_wal = 0;           // far-only WAL files entered
    // For the owner: what was rebuilt, and (apart) a far folder holding another cluster's.
    std::string note;
    std::optional<std::string> foreign_note;
};

// Whether the ledger is lost: no file, or one that is not a ledger.
bool far_ledger_lost(const std::filesystem::path& ledger_file);

// The shop's cluster: the live data folder's system identifier, or, when the data folder is
// gone, that of the newest base backup of the local backup folder.
std::optional<std::uint64_t> shop_system_identifier(const std::filesystem::path& data_dir,
                                                    const std::filesystem::path& local_folder);

// Makes the ledger again and writes it (an unreadable one is set aside as
// "<ledger>.unreadable"). Failure: the far folder is not there, or the ledger not written.
Result<LedgerRebuild> rebuild_far_ledger(ToolRunner& tools, const LedgerRebuildInputs& in);

} // namespace tarvik
