// The check every new dump passes before it counts: pg_restore reads the whole archive, every
// data block decompressed, and writes what it read to nowhere. A truncated or damaged archive
// fails it. The name of the last dump that passed is kept in the application folder, so the
// status can say whether the newest dump was checked.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.hpp"
#include "core/common/tool_runner.hpp"

namespace tarvik {

// In the application folder: the file name of the last dump that passed the check.
inline constexpr std::string_view kCheckedDumpRecord = "last-checked-dump";

// Reads the whole archive with pg_restore. Failure: a message for a person that says the
// dump did not read back, with pg_restore's own words.
// A read-back still running at `limit` is ended, and says so in plain words.
Status check_dump(ToolRunner& tools, const std::filesystem::path& pg_restore,
                  const std::filesystem::path& dump, ToolTimeLimit limit = {});

// Records `dump`'s file name as checked; a failure costs a warning in the log.
void record_checked_dump(const std::filesystem::path& app_folder,
                         const std::filesystem::path& dump);

// true when `dump`'s file name is the one last recorded as checked.
bool was_checked(const std::filesystem::path& app_folder, const std::filesystem::path& dump);

} // namespace tarvik
