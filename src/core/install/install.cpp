// The install sequence.
//
// Deliberate choices that differ from a plain "initdb, then trust until configured" install:
//  - The new cluster never trusts anyone, not even for the seconds between initdb and the
//    configuration step: initdb runs with "-A scram-sha-256" and the superuser password in an
//    owner-only password file (removed right after initdb, whatever happened), and the psql
//    runs of "Create the role and the database" log in with that password (PGPASSWORD).
//  - The tills' role password comes from the request (the settings' default unless a caller
//    says otherwise), still written through sql_literal.
//  - Port 0 is refused before any step runs: the page sends it for an empty port box.
//  - So are a data or backup folder that is not a full path, or a blank backup folder.
//  - A second run_install while one is running is refused at once (see kInstallRunning).
//  - When the operating system's random generator fails, the install fails before any step.
//  - A failed install takes back what this run made, last first (the firewall rule, the
//    service, the one-off server, the folders it created, or the cluster in a data folder it
//    found empty), so the same answers succeed on the next try. What was there before stays.
//  - The data folder's access grant goes only on a folder this run created or found empty;
//    on a folder found empty its access list is saved first and put back on failure.
//  - A firewall rule of the program's name that was there before is put back as it was,
//    every field a person may set included; when netsh shows it in words this program cannot
//    read back, it is left alone: the program's rule is added beside it, and a failed install
//    takes away only that one.
//  - A port another program already listens on is refused before any step, naming the
//    program where the system can tell.

#include "core/install/install.hpp"
#include "core/backup/backup_freshness.hpp"

#include <array>
#include <atomic>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "core/common/database_names.hpp"
#include "core/common/folder_input.hpp"
#include "core/common/log.hpp"
#include "core/common/owned_folders.hpp"
#include "core/common/password_script.hpp"
#include "core/common/paths.hpp"
#include "core/common/pg_client_env.hpp"
#include "core/common/private_folder.hpp"
#include "core/folders/backup_folders.hpp"
#include "core/protection/archive_folder.hpp"
#include "core/server/server_config.hpp"
#include "core/server/service.hpp"
#include "core/server/service_files.hpp"
#include "core/server/start_problems.hpp"
#include "core/server/windows_integration.hpp"
#include "platform/platform.hpp"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPortZero = "Choose a port from 1 to 65535.";
constexpr std::string_view kInstallRunning =
    "An install is already running. Wait until it has finished.";

// Set while run_install works; the page disables its button too, this covers everyone else.
std::atomic<bool> g_install_running{false};

constexpr std::array<std::string_view, 9> kLabels = {
    "Create the database folder", "Start the database once",   "Create the role and the database",
    "Stop the database",          "Write the settings files",  "Install the Windows service",
    "Start the service",          "Prepare the backup folder", "Open the port in Windows Firewall",
};

Status run_pg_tool(ToolRunner& tools, const InstallRequest& request, std::string_view tool,
                   const std::vector<std::string>& args, const EnvAdditions& env = {}) {
    return tool_outcome(tools.run(path_text(pg_tool_path(request.pgsql_dir, tool)), args, env));
}

Status create_database_folder(ToolRunner& tools, const InstallRequest& request,
                              const std::string& superuser_password, std::vector<fs::path>* made) {
    const fs::path data = path_from_text(request.data_dir);
    std::error_code ec;
    (void)fs::symlink_status(data / "PG_VERSION", ec);
    if (!ec) {
        return fail(request.data_dir +
                    " already holds a database. Pick an empty folder, or uninstall first.");
    }
    if (auto borrowed = refuse_borrowed_folder(FolderKind::Data, data); !borrowed) {
        return borrowed;
    }
    ec.clear();
    // The access grant is lasting and inherited by everything inside, so it only goes on a
    // folder this install makes now or finds empty; any other folder initdb refuses anyway.
    bool existed = fs::exists(data, ec);
    bool ours = !existed || (fs::is_directory(data, ec) && fs::is_empty(data, ec) && !ec);
    ec.clear();
    if (!existed) {
        // Made closed to every other account from the moment it exists.
        if (auto created = make_folders(data, platform::FolderAccess::Server, made); !created) {
            return created;
        }
    } else if (ours) {
        // Found empty: closed the same way (its list was saved first, to be put back).
        if (auto closed = platform::make_folder_private(data, platform::FolderAccess::Server);
            !closed) {
            return fail(request.data_dir + ": " + closed.error());
        }
    }
    if (ours) {
        grant_folder_access(tools, data);
    }

    // The password file's folder goes when the step ends, on every path.
    auto folder = PrivateFolder::make();
    if (!folder) {
        return fail(folder.error());
    }
    const fs::path pwfile = *folder / "pwfile";
    if (auto written = platform::write_file(pwfile, superuser_password + "\n",
                                            platform::FileAccess::CurrentUser);
        !written) {
        return fail(path_text(pwfile) + ": " + written.error());
    }
    return run_pg_tool(tools, request, "initdb.exe",
                       {"-D", request.data_dir, "-U", std::string(kSuperuser), "-A",
                        "scram-sha-256", "--pwfile=" + path_text(pwfile), "-E", "UTF8",
                        "--locale=C"});
}

Status create_role_and_database(ToolRunner& tools, const InstallRequest& request,
                                const std::string& superuser_password) {
    // The tills' password goes to psql in a file only this user may read, never on its
    // command line. The superuser's password is initdb's, from its password file.
    auto script = write_password_script("create-role.sql",
                                        "CREATE ROLE " + std::string(kPosRole) +
                                            " LOGIN PASSWORD " + sql_literal(request.pos_password) +
                                            ";\n"
                                            "CREATE DATABASE " +
                                            std::string(kPosDatabase) + " OWNER " +
                                            std::string(kPosRole) + " ENCODING 'UTF8';\n");
    if (!script) {
        return fail(script.error());
    }
    return run_pg_tool(tools, request, "psql.exe",
                       psql_file_args(request.port, kSuperuser, kMaintenanceDatabase, script->file),
                       pg_client_env(superuser_password));
}

// The password generator's bytes as lower-case hex, or why there are none.
Result<std::string> new_superuser_password() {
    auto bytes = platform::secure_random_16();
    if (!bytes) {
        return fail("could not make a password for the database: " + bytes.error());
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(32);
    for (std::uint8_t b : *bytes) {
        text += kHex[b >> 4];
        text += kHex[b & 0x0F];
    }
    return text;
}

bool is_empty_folder(const fs::path& folder) {
    std::error_code ec;
    return fs::is_directory(folder, ec) && fs::is_empty(folder, ec) && !ec;
}

// What one install run has made so far, so that a failed run can take exactly that away
// again and the same answers succeed on the next try. Nothing that was there before the run
// is ever removed.
struct InstallUndo {
    fs::path data;
    std::vector<fs::path> made_backup; // the folders the backup step made, top first
    std::vector<fs::path> made_data;   // the folders the data step made, top first
    // the folders the configuration step made for the archive (the local backup folder's
    // chain and its wal folder), top first
    std::vector<fs::path> made_archive;
    bool data_found_empty = false;  // the data folder was there, empty
    std::string data_owner;         // ... and owned by this account
    bool one_off_started = false;   // step 1 ran and step 3 did not stop it
    bool one_off_confirmed = false; // ... and step 1 said it runs
    bool service_registered = false;
    bool service_start_asked = false;
    bool firewall_step_ran = false;
    bool firewall_rule_added = false;
    // The rules of the program's name before the firewall step, when netsh could say.
    std::optional<std::vector<FirewallRule>> firewall_before;
    // The data folder's access list before the grant of step 0 (data folder found empty),
    // or why it could not be saved.
    bool access_granted = false;
    std::optional<std::string> access_before;
    std::string access_unsaved;

    // Takes back what the run made, last first. Returns what could not be taken back.
    std::vector<std::string> undo(ToolRunner& tools, const InstallRequest& request) const;
};

std::vector<std::string> InstallUndo::undo(ToolRunner& tools, const InstallRequest& request) const {
    std::vector<std::string> left;
    auto note = [&left](const std::string& what, const Status& outcome) {
        if (!outcome) {
            left.push_back(what + ": " + outcome.error());
        }
    };
    if (firewall_step_ran && firewall_before) {
        // The rules as they were: none, or the ones an earlier install or a person made.
        note("the firewall rule", restore_firewall_rules(tools, *firewall_before));
    } else if (firewall_rule_added) {
        // The rules there before could not be read, so they were left as they were: only
        // the rule this run added for its port goes.
        note("the firewall rule", delete_firewall_port(tools, request.port));
    }
    if (service_start_asked) {
        note("stopping the service", stop_service(tools));
    }
    if (service_registered) {
        note("removing the service", run_pg_tool(tools, request, "pg_ctl.exe",
                                                 {"unregister", "-N", std::string(kServiceName)}));
    }
    if (one_off_started) {
        auto stopped =
            run_pg_tool(tools, request, "pg_ctl.exe",
                        {"-D", request.data_dir, "-w", "-t", "60", "-m", "fast", "stop"});
        // A start that failed has most likely left no server to stop.
        if (one_off_confirmed) {
            note("stopping the database", stopped);
        }
    }
    std::error_code ec;
    auto note_left = [&left](const std::vector<std::string>& problems) {
        left.insert(left.end(), problems.begin(), problems.end());
    };
    if (!made_data.empty()) {
        note_left(remove_made_folders(made_data));
    } else if (data_found_empty) {
        // Empty again, as it was found.
        for (fs::directory_iterator it(data, ec); !ec && it != fs::directory_iterator();
             it.increment(ec)) {
            if (auto removed = platform::remove_tree(it->path()); !removed) {
                left.push_back(removed.error());
            }
        }
        if (access_granted) {
            if (access_before) {
                note("the access grant on " + path_text(data),
                     restore_folder_access(tools, data, *access_before));
            } else {
                left.push_back("the access grant on " + path_text(data) + ": " + access_unsaved);
            }
        }
        // The server's tools may have handed it to the server's account.
        if (!data_owner.empty() && platform::look_at_folder(data).owner != data_owner) {
            note("the owner of " + path_text(data), platform::set_owner(data, data_owner));
        }
    }
    note_left(remove_made_folders(made_archive));
    note_left(remove_made_folders(made_backup));
    for (const auto& problem : left) {
        log_warn("the failed install could not take back " + problem);
    }
    return left;
}

} // namespace

std::string_view install_step_label(int step) {
    if (step < 0 || step >= static_cast<int>(kLabels.size())) {
        return {};
    }
    return kLabels[static_cast<std::size_t>(step)];
}

// Empty when the system's generator fails; run_install checks for that itself.
std::string make_superuser_password() {
    auto password = new_superuser_password();
    return password ? *password : std::string();
}

Status run_install_step(ToolRunner& tools, int step, const InstallRequest& request,
                        const std::string& superuser_password, std::vector<fs::path>* made) {
    const std::string port = std::to_string(request.port);
    switch (step) {
    case 0:
        return create_database_folder(tools, request, superuser_password, made);
    case 1:
        return run_pg_tool(tools, request, "pg_ctl.exe",
                           {"-D", request.data_dir, "-w", "-t", "60", "-o",
                            "-p " + port + " -c listen_addresses=127.0.0.1", "start"});
    case 2:
        return create_role_and_database(tools, request, superuser_password);
    case 3:
        return run_pg_tool(tools, request, "pg_ctl.exe",
                           {"-D", request.data_dir, "-w", "-t", "60", "-m", "fast", "stop"});
    case 4:
        // The archive folder first: the configuration spells it as the system does.
        if (auto archive = prepare_archive_folder(tools, path_from_text(request.data_dir), made);
            !archive) {
            return archive;
        }
        return write_config_files(path_from_text(request.data_dir), request.port,
                                  request.till_network);
    case 5:
        return register_service(tools, request.pgsql_dir, path_from_text(request.data_dir));
    case 6:
        return start_service_explained(tools, path_from_text(request.data_dir), request.port);
    case 7:
        return prepare_backup_folder(path_from_text(request.backup_dir), FolderKind::Backup, made);
    case 8:
        return open_firewall_port(tools, request.port, request.till_network);
    default:
        return fail("there is no install step " + std::to_string(step));
    }
}

namespace {

// The steps, recording in `made` what each one made.
Status run_steps(ToolRunner& tools, const InstallRequest& request,
                 const std::string& superuser_password, const InstallReport& report,
                 InstallUndo& made) {
    const fs::path data = path_from_text(request.data_dir);
    made.data = data;
    made.data_found_empty = is_empty_folder(data);
    if (made.data_found_empty) {
        made.data_owner = platform::look_at_folder(data).owner;
    }

    // The backup folder first: a folder that cannot be written stops the install before
    // anything else is touched.
    std::vector<int> order = {7, 0, 1, 2, 3, 4, 5, 6};
    if (request.open_firewall) {
        order.push_back(8);
    }
    for (int step : order) {
        if (step == 0 && made.data_found_empty && platform::folder_grant_account()) {
            // The grant goes on a folder that was there: its access list is kept to be put
            // back should the install fail.
            made.access_granted = true;
            if (auto saved = save_folder_access(tools, data)) {
                made.access_before = *saved;
            } else {
                made.access_unsaved = saved.error();
            }
        }
        if (step == 8) {
            if (auto rules = read_firewall_rules(tools)) {
                made.firewall_before = *rules;
            } else {
                log_warn("the firewall rule could not be read before the install changes it: " +
                         rules.error());
            }
        }
        std::vector<fs::path>* folders = step == 0   ? &made.made_data
                                         : step == 4 ? &made.made_archive
                                         : step == 7 ? &made.made_backup
                                                     : nullptr;
        // Rules that could not be read are left alone: the program's rule goes beside them.
        Status outcome = step == 8 && !made.firewall_before
                             ? add_firewall_port(tools, request.port, request.till_network)
                             : run_install_step(tools, step, request, superuser_password, folders);
        switch (step) {
        case 1:
            made.one_off_started = true;
            made.one_off_confirmed = outcome.ok();
            break;
        case 3:
            made.one_off_started = !outcome.ok();
            break;
        case 5:
            made.service_registered = outcome.ok();
            break;
        case 6:
            made.service_start_asked = true;
            break;
        case 8:
            made.firewall_step_ran = true;
            made.firewall_rule_added = outcome.ok();
            break;
        default:
            break;
        }
        if (report) {
            report(step, outcome);
        }
        if (!outcome) {
            return fail(std::string(install_step_label(step)) + ": " + outcome.error());
        }
    }
    return {};
}

// The failure's message, with what could not be taken back after it.
Status undone(Status failure, const std::vector<std::string>& left) {
    if (left.empty()) {
        return failure;
    }
    std::string text = failure.error() + "\nThe failed install could not take everything back:";
    for (const auto& problem : left) {
        text += "\n" + problem;
    }
    return fail(text);
}

// A folder that holds a cluster is left to step 0, which names it as one.
Status refuse_full_data_folder(const std::string& data_dir) {
    const fs::path data = path_from_text(data_dir);
    std::error_code ec;
    (void)fs::symlink_status(data / "PG_VERSION", ec);
    bool cluster = !ec;
    ec.clear();
    if (!cluster && fs::is_directory(data, ec) && !fs::is_empty(data, ec) && !ec) {
        return fail(data_dir + " is not empty. Pick an empty folder, or a new one.");
    }
    return {};
}

} // namespace

Status run_install_steps(ToolRunner& tools, const InstallRequest& request,
                         const std::string& superuser_password, const InstallReport& report) {
    InstallUndo made;
    auto steps = run_steps(tools, request, superuser_password, report, made);
    if (!steps) {
        return undone(steps, made.undo(tools, request));
    }
    return {};
}

Status run_install(Environment& env, std::uint16_t port, const std::string& data_dir,
                   const std::string& backup_dir, bool open_firewall, const InstallReport& report) {
    if (port == 0) {
        return fail(std::string(kPortZero));
    }
    // Relative folders would land under the program's working folder; a blank in front of
    // a path makes it relative. Both are refused before any step.
    if (auto full = require_full_path(FolderKind::Data, data_dir); !full) {
        return full;
    }
    if (trim(backup_dir).empty()) {
        return fail("Choose a folder for the backups.");
    }
    if (auto full = require_full_path(FolderKind::Backup, backup_dir); !full) {
        return full;
    }
    // A data folder that holds files of its own is refused now: initdb would refuse it with
    // pages of output, after the backup folder's step has run.
    if (auto refused = refuse_full_data_folder(data_dir); !refused) {
        return refused;
    }
    // So is a folder that is a link to another, or that another account owns (it could open
    // it to anyone): the data folder, the local backups beside it, the far backup folder.
    const fs::path data = path_from_text(data_dir);
    for (auto [kind, folder] : {std::pair{FolderKind::Data, data},
                                std::pair{FolderKind::LocalBackup, local_backup_folder(data)},
                                std::pair{FolderKind::Backup, path_from_text(backup_dir)}}) {
        if (auto borrowed = refuse_borrowed_folder(kind, folder); !borrowed) {
            return borrowed;
        }
    }
    if (g_install_running.exchange(true)) {
        return fail(std::string(kInstallRunning));
    }
    struct Release {
        ~Release() { g_install_running = false; }
    } release;

    // A port another program holds would only fail the first start, after the cluster is
    // made: it is refused before anything is touched.
    if (auto taken = port_in_use_text(port, env.tools.port_use(port))) {
        return fail(*taken);
    }

    // The service runs pg_ctl with the system's full rights: nobody but the administrators
    // may be able to swap it, or anything beside it.
    if (auto exposed = refuse_replaceable_service_files(normalize_tool_folder(env.pgsql_dir));
        !exposed) {
        return exposed;
    }

    auto password = new_superuser_password();
    if (!password) {
        return fail(password.error());
    }

    InstallRequest request;
    request.pgsql_dir = normalize_tool_folder(env.pgsql_dir);
    request.data_dir = data_dir;
    request.backup_dir = backup_dir;
    request.port = port;
    request.open_firewall = open_firewall;

    InstallUndo made;
    if (auto steps = run_steps(env.tools, request, *password, report, made); !steps) {
        return undone(steps, made.undo(env.tools, request));
    }

    Settings settings;
    settings.port = port;
    settings.data_dir = data_dir;
    settings.superuser_password = *password;
    settings.backup_dir = backup_dir;
    settings.backup_hour = 3;
    settings.keep = 14;
    settings.pos_password = request.pos_password;
    settings.till_network = request.till_network;
    if (auto saved = save_settings(settings, env.settings_path); !saved) {
        // Without settings the program does not count as installed; what the steps made
        // would only stand in the way of the next try.
        return undone(fail(path_text(env.settings_path) + ": " + saved.error()),
                      made.undo(env.tools, request));
    }
    // From now on a day without a backup shows as late.
    record_install_time(env.settings_path.parent_path(),
                        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
    env.settings.replace(std::move(settings));
    log_info("installed on port " + std::to_string(port) + " at " + data_dir);
    return {};
}

} // namespace tarvik
