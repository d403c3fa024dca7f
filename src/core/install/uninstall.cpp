/*
 * Takes the installed server off the machine, or lists its folders for a caller, depending on the
 * first command-line switch. An uninstall removes the service, then the firewall rule and the
 * logon task, and only then deletes the database folders and the settings file, if asked to. A
 * failed step does not stop the later ones; the first failure is kept and decides the exit code.
 * Both modes get their folders from the saved settings through the same function, so the list
 * shown matches what a removal would delete.
 */
#include "core/install/uninstall.hpp"

#include <fstream>
#include <system_error>

#include "base/text.hpp"
#include "core/common/log.hpp"
#include "core/folders/backup_folders.hpp"
#include "core/restore/kept_folders.hpp"
#include "core/server/service.hpp"
#include "core/server/windows_integration.hpp"

namespace tarvik {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogonTask = "Tarvik DB Server";

// True for a path with nothing after its root, such as "C:\", and for an empty path; "C:\data"
// gives false.
bool is_root(const fs::path& folder) {
    return folder.relative_path().empty();
}

// Keeps the earliest failure: once first holds one, later failures no longer replace it and are
// found only in the log.
void note(Status& first, const Status& step) {
    if (!step && first) {
        first = step;
    }
}

// A tool's run as a Status with its own words.
Status ran(const Result<ToolOutput>& run) {
    // Two kinds of failure: here the tool gave no output to judge, below it ran and reported a
    // failure itself.
    if (!run) {
        return fail(run.error());
    }
    if (!run->ok) {
        return fail(tool_failure_text(*run));
    }
    return {};
}

Status remove_service(ToolRunner& tools) {
    ServiceState state = query_service_state(tools);
    if (state == ServiceState::NotInstalled) {
        log_info("uninstall: there is no service " + std::string(kServiceName) + " to remove");
        return {};
    }
    // A failed stop is only logged. The delete is still tried, and its outcome alone is returned;
    // Windows drops a service deleted while running once it has stopped.
    if (state != ServiceState::Stopped) {
        if (auto stopped = stop_service(tools); !stopped) {
            log_warn("uninstall: the service did not stop: " + stopped.error());
        }
    }
    if (auto deleted = ran(run_sc(tools, "delete")); !deleted) {
        log_error("uninstall: the service " + std::string(kServiceName) +
                  " could not be removed: " + deleted.error());
        return deleted;
    }
    log_info("uninstall: removed the service " + std::string(kServiceName));
    return {};
}

Status remove_firewall_rule(ToolRunner& tools) {
    auto run = tools.run("netsh.exe", firewall_delete_args(), {});
    if (!run) {
        log_error("uninstall: the firewall rule could not be removed: " + run.error());
        return fail(run.error());
    }
    // netsh says "No rules match" (and fails) when there is none: nothing is left either way.
    log_info("uninstall: removed the firewall rule \"" + std::string(kFirewallRuleName) + "\"" +
             (run->ok ? "" : " (there was none)"));
    return {};
}

Status remove_logon_task(ToolRunner& tools) {
    // /F deletes the task without asking for confirmation.
    auto run = tools.run("schtasks.exe", {"/Delete", "/TN", std::string(kLogonTask), "/F"}, {});
    if (!run) {
        log_error("uninstall: the logon task could not be removed: " + run.error());
        return fail(run.error());
    }
    log_info("uninstall: removed the logon task \"" + std::string(kLogonTask) + "\"" +
             (run->ok ? "" : " (there was none)"));
    return {};
}

Status remove_folder(const fs::path& folder) {
    // With an error code remove_all does not throw, and a folder already gone counts as success.
    // After an error, part of the tree may already be deleted.
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (ec) {
        log_error("uninstall: could not remove " + path_text(folder) + ": " + ec.message());
        return fail(path_text(folder) + ": " + ec.message());
    }
    log_info("uninstall: removed " + path_text(folder));
    return {};
}

} // namespace

// The data folder, its kept folders and the local backups, in that order, as far as they exist.
// The backup folder from the settings is not added, so a removal does not go through it by way of
// this list.
std::vector<fs::path> database_folders(const Settings& settings) {
    std::vector<fs::path> out;
    if (settings.data_dir.empty()) {
        return out;
    }
    fs::path data = path_from_text(settings.data_dir);
    auto add = [&](const fs::path& folder) {
        std::error_code ec;
        // Each folder listed here may be deleted with everything in it, so a drive root must not
        // get in. A folder that is missing or cannot be examined is skipped.
        if (!is_root(folder) && fs::is_directory(folder, ec)) {
            out.push_back(folder);
        }
    };
    add(data);
    for (const auto& kept : kept_folders(data)) {
        add(kept.path);
    }
    add(local_backup_folder(data));
    return out;
}

Status uninstall(ToolRunner& tools, const AppPaths& paths, bool remove_data) {
    log_info(std::string("uninstall: removing the program; the database and the backups are ") +
             (remove_data ? "removed too" : "kept"));
    Status first;
    note(first, remove_service(tools));
    note(first, remove_firewall_rule(tools));
    note(first, remove_logon_task(tools));

    // Read before the settings file is deleted below, as it alone says where the folders are. If
    // it cannot be loaded, the list is empty and no folder is removed.
    auto settings = load_settings(paths.settings_file);
    std::vector<fs::path> folders =
        settings ? database_folders(*settings) : std::vector<fs::path>{};
    if (remove_data) {
        for (const auto& folder : folders) {
            note(first, remove_folder(folder));
        }
        std::error_code ec;
        if (fs::remove(paths.settings_file, ec)) {
            log_info("uninstall: removed " + path_text(paths.settings_file));
        }
    } else {
        for (const auto& folder : folders) {
            log_info("uninstall: kept " + path_text(folder));
        }
        log_info("uninstall: kept " + path_text(paths.settings_file) +
                 " (a new install of the program takes the database up again)");
    }
    if (settings && !settings->backup_dir.empty()) {
        log_info("uninstall: the backup folder " + settings->backup_dir + " is not touched");
    }
    log_info(first ? "uninstall: done" : "uninstall: done, with a failure: " + first.error());
    return first;
}

bool is_uninstall_mode(const std::vector<std::string>& args) {
    return !args.empty() && (args[0] == kUninstallSwitch || args[0] == kUninstallFoldersSwitch);
}

// Reads args[0] unchecked: call it only after is_uninstall_mode returned true. Returns the exit
// code, 0 for success and 1 for failure.
int run_uninstall_mode(const std::vector<std::string>& args) {
    AppPaths paths = app_paths(program_data_folder());
    if (args[0] == kUninstallFoldersSwitch) {
        if (args.size() < 2) {
            return 1;
        }
        auto settings = load_settings(paths.settings_file);
        std::u16string text;
        for (const auto& folder :
             settings ? database_folders(*settings) : std::vector<fs::path>{}) {
            text += folder.u16string() + u"\r\n";
        }
        std::ofstream out(path_from_text(args[1]), std::ios::binary | std::ios::trunc);
        // Writes UTF-16, low byte first, with no byte order mark: "C" (0x0043) goes out as 43 00.
        // Binary mode keeps the line ends from being altered.
        for (char16_t c : text) {
            out.put(static_cast<char>(c & 0xff));
            out.put(static_cast<char>(c >> 8));
        }
        return out.good() ? 0 : 1;
    }
    init_logging(paths.log_folder);
    // Data goes only when the switch is exactly the second argument; anything else there keeps it.
    bool remove_data = args.size() > 1 && args[1] == kRemoveDataSwitch;
    return uninstall(system_tools(), paths, remove_data) ? 0 : 1;
}

} // namespace tarvik
