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
#include "core/common/step_run.hpp"
#include "core/folders/backup_folders.hpp"
#include "core/protection/archive_folder.hpp"
#include "core/protection/protection.hpp"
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
        return fail_plain(request.data_dir +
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

// One install run: what it was asked and what it has made so far, so that a failed run can
// take exactly that away again and the same answers succeed on the next try. Nothing that
// was there before the run is ever removed.
struct InstallRun {
    InstallRun(ToolRunner& tools, const InstallRequest& request,
               const std::string& superuser_password)
        : tools(tools), request(request), superuser_password(superuser_password),
          data(path_from_text(request.data_dir)) {
        data_found_empty = is_empty_folder(data);
        if (data_found_empty) {
            data_owner = platform::look_at_folder(data).owner;
        }
    }

    ToolRunner& tools;
    const InstallRequest& request;
    const std::string& superuser_password;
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
    bool firewall_rule_added = false;
    // The rules of the program's name before the firewall step, when netsh could say.
    std::optional<std::vector<FirewallRule>> firewall_before;
    // The data folder's access list before the grant of step 0 (data folder found empty),
    // or why it could not be saved.
    bool access_granted = false;
    std::optional<std::string> access_before;
    std::string access_unsaved;
    // What the steps' undo could not take back.
    std::vector<std::string> left;

    void note(const std::string& what, const Status& outcome) {
        if (!outcome) {
            left.push_back(what + ": " + outcome.error());
        }
    }
    void note(const std::vector<std::string>& problems) {
        left.insert(left.end(), problems.begin(), problems.end());
    }
};

using InstallStep = Step<InstallRun>;

// The backup folder first: a folder that cannot be written stops the install before
// anything else is touched.
Status prepare_backup(InstallRun& run) {
    return prepare_backup_folder(path_from_text(run.request.backup_dir), FolderKind::Backup,
                                 &run.made_backup);
}

void remove_backup(InstallRun& run, const Status&) {
    run.note(remove_made_folders(run.made_backup));
}

Status make_data_folder(InstallRun& run) {
    if (run.data_found_empty && platform::folder_grant_account()) {
        // The grant goes on a folder that was there: its access list is kept to be put
        // back should the install fail.
        run.access_granted = true;
        if (auto saved = save_folder_access(run.tools, run.data)) {
            run.access_before = *saved;
        } else {
            run.access_unsaved = saved.error();
        }
    }
    return create_database_folder(run.tools, run.request, run.superuser_password, &run.made_data);
}

void remove_data(InstallRun& run, const Status&) {
    if (!run.made_data.empty()) {
        run.note(remove_made_folders(run.made_data));
        return;
    }
    if (!run.data_found_empty) {
        return;
    }
    // Empty again, as it was found.
    std::error_code ec;
    for (fs::directory_iterator it(run.data, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        if (auto removed = platform::remove_tree(it->path()); !removed) {
            run.left.push_back(removed.error());
        }
    }
    if (run.access_granted) {
        if (run.access_before) {
            run.note("the access grant on " + path_text(run.data),
                     restore_folder_access(run.tools, run.data, *run.access_before));
        } else {
            run.left.push_back("the access grant on " + path_text(run.data) + ": " +
                               run.access_unsaved);
        }
    }
    // The server's tools may have handed it to the server's account.
    if (!run.data_owner.empty() && platform::look_at_folder(run.data).owner != run.data_owner) {
        run.note("the owner of " + path_text(run.data),
                 platform::set_owner(run.data, run.data_owner));
    }
}

Status stop_one_off(const InstallRun& run) {
    return run_pg_tool(run.tools, run.request, "pg_ctl.exe",
                       {"-D", run.request.data_dir, "-w", "-t", "60", "-m", "fast", "stop"});
}

Status start_once(InstallRun& run) {
    auto outcome = run_pg_tool(
        run.tools, run.request, "pg_ctl.exe",
        {"-D", run.request.data_dir, "-w", "-t", "60", "-o",
         "-p " + std::to_string(run.request.port) + " -c listen_addresses=127.0.0.1", "start"});
    run.one_off_started = true;
    run.one_off_confirmed = outcome.ok();
    return outcome;
}

// Also after a failed stop of step 3.
void stop_once_again(InstallRun& run, const Status&) {
    if (!run.one_off_started) {
        return;
    }
    auto stopped = stop_one_off(run);
    // A start that failed has most likely left no server to stop.
    if (run.one_off_confirmed) {
        run.note("stopping the database", stopped);
    }
}

// The role and the database live in the cluster, which goes with the data folder.
Status make_role_and_database(InstallRun& run) {
    return create_role_and_database(run.tools, run.request, run.superuser_password);
}

// A server that would not stop is stopped again by the undo of step 1.
Status stop_once(InstallRun& run) {
    auto outcome = stop_one_off(run);
    run.one_off_started = !outcome.ok();
    return outcome;
}

Status write_settings_files(InstallRun& run) {
    // The archive folder first: the configuration spells it as the system does.
    if (auto archive = prepare_archive_folder(run.tools, run.data, &run.made_archive); !archive) {
        return archive;
    }
    return write_config_files(run.data, run.request.port, run.request.till_network);
}

void remove_archive(InstallRun& run, const Status&) {
    run.note(remove_made_folders(run.made_archive));
}

Status install_service(InstallRun& run) {
    auto outcome = register_service(run.tools, run.request.pgsql_dir, run.data);
    run.service_registered = outcome.ok();
    return outcome;
}

void remove_service(InstallRun& run, const Status&) {
    if (run.service_registered) {
        run.note("removing the service",
                 run_pg_tool(run.tools, run.request, "pg_ctl.exe",
                             {"unregister", "-N", std::string(kServiceName)}));
    }
}

Status start_the_service(InstallRun& run) {
    return start_service_explained(run.tools, run.data, run.request.port);
}

// Also after a start that failed: it may have got the service going all the same.
void stop_the_service(InstallRun& run, const Status&) {
    run.note("stopping the service", stop_service(run.tools));
}

Status open_firewall(InstallRun& run) {
    if (auto rules = read_firewall_rules(run.tools)) {
        run.firewall_before = *rules;
    } else {
        log_warn("the firewall rule could not be read before the install changes it: " +
                 rules.error());
    }
    // Rules that could not be read are left alone: the program's rule goes beside them.
    auto outcome = run.firewall_before
                       ? open_firewall_port(run.tools, run.request.port, run.request.till_network)
                       : add_firewall_port(run.tools, run.request.port, run.request.till_network);
    run.firewall_rule_added = outcome.ok();
    return outcome;
}

void close_firewall(InstallRun& run, const Status&) {
    if (run.firewall_before) {
        // The rules as they were: none, or the ones an earlier install or a person made.
        run.note("the firewall rule", restore_firewall_rules(run.tools, *run.firewall_before));
    } else if (run.firewall_rule_added) {
        // The rules there before could not be read, so they were left as they were: only
        // the rule this run added for its port goes.
        run.note("the firewall rule", delete_firewall_port(run.tools, run.request.port));
    }
}

constexpr int kFirewallStep = 8;

// The install's steps in run order. A step's number names it (the reports carry it and its
// label is found by it); it is not its place in the order.
constexpr InstallStep kSteps[] = {
    {7, "Prepare the backup folder", prepare_backup, remove_backup},
    {0, "Create the database folder", make_data_folder, remove_data},
    {1, "Start the database once", start_once, stop_once_again},
    {2, "Create the role and the database", make_role_and_database},
    {3, "Stop the database", stop_once},
    {4, "Write the settings files", write_settings_files, remove_archive},
    {5, "Install the Windows service", install_service, remove_service},
    {6, "Start the service", start_the_service, stop_the_service},
    {kFirewallStep, "Open the port in Windows Firewall", open_firewall, close_firewall},
};

// The steps of an install with or without the firewall's.
std::vector<InstallStep> install_steps(bool open_firewall) {
    std::vector<InstallStep> steps;
    for (const auto& step : kSteps) {
        if (open_firewall || step.number != kFirewallStep) {
            steps.push_back(step);
        }
    }
    return steps;
}

// The failure's message, with what could not be taken back after it.
Status undone(Status failure, const std::vector<std::string>& left) {
    for (const auto& problem : left) {
        log_warn("the failed install could not take back " + problem);
    }
    if (left.empty()) {
        return failure;
    }
    std::string text = failure.error() + "\nThe failed install could not take everything back:";
    for (const auto& problem : left) {
        text += "\n" + problem;
    }
    return fail_as(text, failure.failure());
}

// The steps; a failure takes back what the run made, last first.
Status run_all(const std::vector<InstallStep>& steps, InstallRun& run,
               const InstallReport& report) {
    if (auto failed = run_steps<InstallRun>(steps, run, report)) {
        return undone(fail_as(std::string(failed->step.label) + ": " + failed->outcome.error(),
                              failed->outcome.failure()),
                      run.left);
    }
    return {};
}

// A folder that holds a cluster is left to step 0, which names it as one.
Status refuse_full_data_folder(const std::string& data_dir) {
    const fs::path data = path_from_text(data_dir);
    std::error_code ec;
    (void)fs::symlink_status(data / "PG_VERSION", ec);
    bool cluster = !ec;
    ec.clear();
    if (!cluster && fs::is_directory(data, ec) && !fs::is_empty(data, ec) && !ec) {
        return fail_plain(data_dir + " is not empty. Pick an empty folder, or a new one.");
    }
    return {};
}

} // namespace

std::string_view install_step_label(int step) {
    return step_label<InstallRun>(kSteps, step, {});
}

std::vector<std::string_view> install_step_labels(bool open_firewall) {
    std::vector<std::string_view> labels;
    for (const auto& step : install_steps(open_firewall)) {
        labels.push_back(step.label);
    }
    return labels;
}

// Empty when the system's generator fails; run_install checks for that itself.
std::string make_superuser_password() {
    auto password = new_superuser_password();
    return password ? *password : std::string();
}

Status run_install_step(ToolRunner& tools, int step, const InstallRequest& request,
                        const std::string& superuser_password, std::vector<fs::path>* made) {
    for (const auto& row : kSteps) {
        if (row.number != step) {
            continue;
        }
        InstallRun run(tools, request, superuser_password);
        auto outcome = row.act(run);
        if (made) {
            for (const auto* folders : {&run.made_backup, &run.made_data, &run.made_archive}) {
                made->insert(made->end(), folders->begin(), folders->end());
            }
        }
        return outcome;
    }
    return fail("there is no install step " + std::to_string(step));
}

Status run_install_steps(ToolRunner& tools, const InstallRequest& request,
                         const std::string& superuser_password, const InstallReport& report) {
    InstallRun run(tools, request, superuser_password);
    return run_all(install_steps(request.open_firewall), run, report);
}

Status run_install(Environment& env, std::uint16_t port, const std::string& data_dir,
                   const std::string& backup_dir, bool open_firewall, const InstallReport& report) {
    if (port == 0) {
        return fail_plain(std::string(kPortZero));
    }
    // Relative folders would land under the program's working folder; a blank in front of
    // a path makes it relative. Both are refused before any step.
    if (auto full = require_full_path(FolderKind::Data, data_dir); !full) {
        return full;
    }
    if (trim(backup_dir).empty()) {
        return fail_plain("Choose a folder for the backups.");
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
        return fail_plain(std::string(kInstallRunning));
    }
    struct Release {
        ~Release() { g_install_running = false; }
    } release;

    // A port another program holds would only fail the first start, after the cluster is
    // made: it is refused before anything is touched.
    if (auto taken = port_in_use_text(port, env.tools.port_use(port))) {
        return fail_plain(*taken);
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

    InstallRun run(env.tools, request, *password);
    const auto steps = install_steps(open_firewall);
    if (auto installed = run_all(steps, run, report); !installed) {
        return installed;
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
        Status failure = fail(path_text(env.settings_path) + ": " + saved.error());
        undo_steps<InstallRun>(steps, run, failure);
        return undone(failure, run.left);
    }
    // From now on a day without a backup shows as late.
    record_install_time(env.settings_path.parent_path(),
                        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
    env.settings.replace(std::move(settings));
    // Nothing is restorable to a moment before the first base backup: it is asked for now,
    // and the next status pass makes it, not the next backup hour.
    if (auto asked =
            ask_for_fresh_base(env.settings_path.parent_path(), "the install's first base backup");
        !asked) {
        log_warn("the first base backup could not be asked for: " + asked.error());
    }
    log_info("installed on port " + std::to_string(port) + " at " + data_dir);
    return {};
}

} // namespace tarvik
