/*
 * Chooses how a cluster's data is to be carried to a new major, and tries the move without making
 * it. check_upgrade has initdb make an empty cluster beside the old one and runs pg_upgrade's
 * check between the two. The superuser's password reaches initdb in a private file and pg_upgrade
 * through the environment, so it stands on neither command line.
 */
#include "core/server/upgrade_check.hpp"

#include "base/text.hpp"
#include "core/common/database_names.hpp"
#include "core/common/owned_folders.hpp"
#include "core/common/private_folder.hpp"
#include "platform/platform.hpp"

namespace tarvik {

namespace fs = std::filesystem;

UpgradeMode choose_upgrade_mode(std::uintmax_t data_bytes, std::uintmax_t free_bytes) {
    // A second copy and a tenth of it to spare, without overflow for any size.
    const std::uintmax_t needed = data_bytes + data_bytes / 10;
    // 100 GB of data needs 110 GB free for a copy. A sum that overflows wraps round to less than
    // data_bytes, so the first test then chooses link.
    return needed >= data_bytes && free_bytes >= needed ? UpgradeMode::copy : UpgradeMode::link;
}

fs::path new_cluster_folder(const fs::path& old_data, int new_major) {
    fs::path folder = old_data;
    // "D:/data/" has no last name until the separator is taken off. Without this the new folder
    // would land inside the old cluster; with it, major 17 gives "D:/data.new-17".
    if (!folder.has_filename()) {
        folder = folder.parent_path();
    }
    return folder.parent_path() /
           path_from_text(path_text(folder.filename()) + ".new-" + std::to_string(new_major));
}

namespace {

constexpr std::string_view kRefused = "The upgrade check refused: nothing was changed.";

Status make_new_cluster(ToolRunner& tools, const UpgradeCheckInputs& in, const fs::path& data,
                        std::vector<fs::path>* made) {
    if (auto created = make_folders(data, platform::FolderAccess::Server, made); !created) {
        return created;
    }
    auto folder = PrivateFolder::make();
    if (!folder) {
        return fail(folder.error());
    }
    // initdb takes the password from the file's first line. The private folder stays in scope
    // until the run below has ended.
    const fs::path pwfile = *folder / "pwfile";
    if (auto written = platform::write_file(pwfile, in.superuser_password + "\n",
                                            platform::FileAccess::CurrentUser);
        !written) {
        return fail(path_text(pwfile) + ": " + written.error());
    }
    return tool_outcome(
        tools.run(path_text(pg_tool_path(in.new_pgsql, "initdb.exe")),
                  {"-D", path_text(data), "-U", std::string(kSuperuser), "-A", "scram-sha-256",
                   "--pwfile=" + path_text(pwfile), "-E", "UTF8", "--locale=C"},
                  {}));
}

} // namespace

Result<fs::path> check_upgrade(ToolRunner& tools, const UpgradeCheckInputs& in, int new_major) {
    const fs::path data = new_cluster_folder(in.old_data, new_major);
    std::error_code ec;
    // A folder that cannot be looked at is treated as present. Returning before anything is made
    // also means that a folder found here is never removed.
    if (fs::exists(data, ec) || ec) {
        return fail_plain(std::string(kRefused) + "\n" + path_text(data) +
                          " is there already: a move to the new version was begun and not "
                          "finished.");
    }
    std::vector<fs::path> made;
    // The outcome of the removal is dropped, so the caller gets the reason for the refusal itself.
    auto take_back = [&] { (void)remove_made_folders(made); };
    if (auto cluster = make_new_cluster(tools, in, data, &made); !cluster) {
        take_back();
        return fail_plain(std::string(kRefused) +
                          "\nThe new version's database could not be "
                          "made: " +
                          cluster.error());
    }
    // Lower-case -b, -d and -p name the old cluster, the capitals the new one.
    auto checked = tools.run(path_text(pg_tool_path(in.new_pgsql, "pg_upgrade.exe")),
                             {"--check", "-b", path_text(in.old_pgsql / "bin"), "-B",
                              path_text(in.new_pgsql / "bin"), "-d", path_text(in.old_data), "-D",
                              path_text(data), "-p", std::to_string(in.port), "-P",
                              std::to_string(in.check_port), "-U", std::string(kSuperuser)},
                             {{"PGPASSWORD", in.superuser_password}});
    if (!checked || !checked->ok) {
        take_back();
        return fail_plain(std::string(kRefused) + "\n" +
                          (checked ? tool_failure_text(*checked) : checked.error()));
    }
    return data;
}

} // namespace tarvik
