// The first part of moving a cluster to a newer major: the new major's empty cluster made beside
// the old one, and pg_upgrade's own check against the running old server. A refusal ends the
// move there, in pg_upgrade's words, with nothing of the old cluster touched.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/result.hpp"
#include "core/common/tool_runner.hpp"

namespace tarvik {

// How pg_upgrade carries the data over: a copy leaves the old cluster as it was; hard links
// (same volume) need no room but leave the old cluster to come back only from a base backup.
enum class UpgradeMode { copy, link };

// Copy mode when the data disk holds a second copy of the data folder with a tenth to spare,
// else link mode.
UpgradeMode choose_upgrade_mode(std::uintmax_t data_bytes, std::uintmax_t free_bytes);

struct UpgradeCheckInputs {
    std::filesystem::path old_pgsql; // the pgsql folder of the cluster's major
    std::filesystem::path new_pgsql; // that of the major it moves to
    std::filesystem::path old_data;  // the running cluster's data folder
    std::uint16_t port = 0;          // the running server's
    std::uint16_t check_port = 0;    // a free one, for the new cluster's server during the check
    std::string superuser_password;
};

// Where the new cluster is made: beside the old one, on the same volume (link mode needs that).
std::filesystem::path new_cluster_folder(const std::filesystem::path& old_data, int new_major);

// Makes the new major's cluster in new_cluster_folder (initdb as the install runs it, without
// data checksums, as pg_upgrade needs them to match the old cluster's; they are switched on once
// it holds the data) and runs "pg_upgrade --check" against the running old server. Gives the new
// cluster's folder when the check passed. When it refused, the new folder is gone again and the
// failure carries "The upgrade check refused: nothing was changed." and pg_upgrade's words.
Result<std::filesystem::path> check_upgrade(ToolRunner& tools, const UpgradeCheckInputs& in,
                                            int new_major);

} // namespace tarvik
