// How long a backup may wait and run: pg_dump waits a bounded time for a table a till keeps
// locked, and each step (the dump, the read-back) has a time limit that grows with the size
// of the database, after which the tool is ended and the run counts as failed.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/common/tool_runner.hpp"

namespace tarvik {

// A step's limit: 15 minutes, and one minute more for every 50 MB of the database; two hours
// when the size is not known.
std::chrono::milliseconds backup_step_limit(std::optional<std::uint64_t> database_bytes);

// The size of "pos" in bytes as the server reports it; nothing when it cannot be asked.
std::optional<std::uint64_t> pos_database_size(ToolRunner& tools, const std::filesystem::path& psql,
                                               std::uint16_t port, const std::string& password);

// The plain reason a pg_dump run failed, followed by the tool's or the runner's own words
// on the next line: a lock held for longer than `lock_wait`, a run ended at `limit`, or
// the words alone.
std::string dump_failure_text(const Result<ToolOutput>& run, const std::string& program,
                              std::chrono::seconds lock_wait, std::chrono::milliseconds limit);

// The plain reason for any step ended at its time limit, or nothing when the failure text
// is not that of a run ended at `limit`.
std::optional<std::string> over_limit_text(const std::string& failure, const std::string& program,
                                           std::chrono::milliseconds limit);

// The same for a step of the base backup: the run's dump is kept, the base backup is not.
std::optional<std::string> base_backup_over_limit_text(const std::string& failure,
                                                       const std::string& program,
                                                       std::chrono::milliseconds limit);

} // namespace tarvik
