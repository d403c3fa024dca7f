// Which PostgreSQL a cluster needs: the program carries one pgsql folder per major ("pgsql" for
// the newest, which a new install gets; "pgsql-15" for clusters made before it), and every
// tool it runs on a cluster comes from that cluster's folder (the server must match its data,
// pg_waldump and the WAL tools its WAL).
#pragma once

#include <filesystem>
#include <optional>

#include "base/result.hpp"
#include "core/common/settings.hpp"

namespace tarvik {

// The major a new install gets, served by the folder "pgsql".
inline constexpr int kNewestMajor = 17;

// The major of the cluster in a data folder, from its PG_VERSION ("15", "17"); a failure in
// words when the folder holds none or it says no major.
Result<int> cluster_major(const std::filesystem::path& data_dir);

// The folder of a major beside the executable's folder: "pgsql" for the newest, "pgsql-<major>"
// for an older one. Normalised as pgsql_folder is.
std::filesystem::path pgsql_folder_of_major(const std::filesystem::path& exe_folder, int major);

// The pgsql folder for the cluster the settings name, chosen at start: its major's, or the
// newest's when nothing is installed or the data folder holds no cluster (a new install makes
// one of the newest major). Says in the log which it took when that is not the newest, and
// when the folder of the cluster's major is missing.
std::filesystem::path cluster_pgsql_folder(const std::filesystem::path& exe_folder,
                                           const std::optional<Settings>& settings);

} // namespace tarvik
