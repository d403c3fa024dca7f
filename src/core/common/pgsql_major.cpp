/*
 * Picks the folder of PostgreSQL tools that fits a cluster, by reading the major from the
 * cluster's PG_VERSION file. Without settings or a readable major the choice falls back to the
 * newest folder, so the caller gets a path in every case and learns of trouble only through the
 * log.
 */
#include "core/common/pgsql_major.hpp"

#include <charconv>
#include <fstream>
#include <string>

#include "base/text.hpp"
#include "core/common/log.hpp"
#include "core/common/paths.hpp"
#include "platform/platform.hpp"

namespace tarvik {

namespace fs = std::filesystem;

Result<int> cluster_major(const fs::path& data_dir) {
    const fs::path file = data_dir / "PG_VERSION";
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) {
        return fail(path_text(file) + " is not there: the folder holds no database");
    }
    std::ifstream in(file, std::ios::binary);
    std::string first;
    std::getline(in, first);
    // A last line without a newline sets eof and is accepted. An empty file also passes here, and
    // fails below because from_chars finds no digits.
    if (!in && !in.eof()) {
        return fail(path_text(file) + " could not be read");
    }
    std::string line = trim(first);
    int major = 0;
    // from_chars stops at the first character that is no digit: "17x" gives 17 with `end` at the
    // x. Comparing `end` with the end of the line is what rejects such text.
    auto [end, err] = std::from_chars(line.data(), line.data() + line.size(), major);
    // Before 10 a major had two parts ("9.6"): never one of this program's.
    if (err != std::errc() || end != line.data() + line.size() || major < 10) {
        return fail(path_text(file) + " says \"" + line + "\", which is no major of PostgreSQL");
    }
    return major;
}

fs::path pgsql_folder_of_major(const fs::path& exe_folder, int major) {
    if (major == kNewestMajor) {
        return pgsql_folder(exe_folder);
    }
    return normalize_tool_folder(
        platform::ascii_path(exe_folder / ("pgsql-" + std::to_string(major))));
}

fs::path cluster_pgsql_folder(const fs::path& exe_folder, const std::optional<Settings>& settings) {
    if (!settings) {
        return pgsql_folder(exe_folder);
    }
    auto major = cluster_major(path_from_text(settings->data_dir));
    if (!major) {
        log_warn("the PostgreSQL of the database is not known (" + major.error() +
                 "); the tools of PostgreSQL " + std::to_string(kNewestMajor) + " serve it");
        return pgsql_folder(exe_folder);
    }
    fs::path folder = pgsql_folder_of_major(exe_folder, *major);
    if (*major != kNewestMajor) {
        std::error_code ec;
        // A missing folder is logged but still returned, not replaced by the newest one, whose
        // server could not open this cluster's data.
        if (!fs::is_directory(folder / "bin", ec)) {
            log_error("the database is of PostgreSQL " + std::to_string(*major) + ", but " +
                      path_text(folder) + " is missing: the server cannot be run");
        } else {
            log_info("the database is of PostgreSQL " + std::to_string(*major) +
                     ": its tools are " + path_text(folder));
        }
    }
    return folder;
}

} // namespace tarvik
