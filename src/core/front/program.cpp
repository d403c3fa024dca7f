#include "core/front/program.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "base/text.hpp"
#include "core/backup/backup_freshness.hpp"
#include "core/backup/far_catch_up.hpp"
#include "core/backup/schedule.hpp"
#include "core/bridge/tray_menu.hpp"
#include "core/common/log.hpp"
#include "core/common/owned_folders.hpp"
#include "core/common/paths.hpp"
#include "core/folders/far_ledger.hpp"
#include "core/program/backup_alerts.hpp"
#include "core/program/clean_end.hpp"
#include "core/program/data_folder_alert.hpp"
#include "core/program/status.hpp"
#include "core/program/status_board.hpp"
#include "core/program/tray_look.hpp"
#include "core/protection/base_backup.hpp"
#include "core/protection/stream_follow.hpp"
#include "core/restore/point_in_time.hpp"
#include "core/restore/restore.hpp"
#include "core/restore/restore_journal.hpp"
#include "core/server/logon_start.hpp"
#include "core/server/service.hpp"
#include "core/server/till_access.hpp"
#include "platform/platform.hpp"

namespace tarvik {

namespace {

// Registers and starts the service again when it has vanished while its database stayed.
// Returns the service's state afterwards (Running after a successful start).
ServiceState restore_vanished_service(App& app) {
    auto settings = app.copy_settings();
    if (!settings) {
        return ServiceState::NotInstalled;
    }
    auto registered =
        ensure_service_registered(app.tools, app.pgsql_dir, path_from_text(settings->data_dir));
    if (!registered) {
        log_warn("the service is missing and could not be registered: " + registered.error());
        return ServiceState::NotInstalled;
    }
    if (!*registered) {
        return query_service_state(app.tools);
    }
    if (auto started = start_service(app.tools); !started) {
        log_warn("re-registered the service but it did not start: " + started.error());
        return query_service_state(app.tools);
    }
    return ServiceState::Running;
}

// The state a status names by its word.
ServiceState state_of_word(std::string_view word) {
    for (auto state : {ServiceState::Running, ServiceState::Stopped, ServiceState::Changing}) {
        if (word == state_word(state)) {
            return state;
        }
    }
    return ServiceState::NotInstalled;
}

} // namespace

bool starts_in_tray(const std::vector<std::string>& args) {
    return std::find(args.begin(), args.end(), "--tray") != args.end();
}

Program::Program() = default;
Program::~Program() = default;

Status Program::setup(Shell& shell, const std::vector<std::string>& args,
                      const std::optional<std::filesystem::path>& resource_folder) {
    shell_ = &shell;

    // 1-3: the log, the settings, the first line.
    AppPaths paths = app_paths(program_data_folder());
    // Made closed to other accounts; one made by an older version keeps its access list.
    Status app_folder = make_folders(paths.app_folder, platform::FolderAccess::ProgramOnly);
    init_logging(paths.log_folder);
    if (!app_folder) {
        log_warn("the application folder could not be made: " + app_folder.error());
    }
    std::optional<Settings> settings = load_settings(paths.settings_file);
    bool installed = settings.has_value();
    log_info(std::string(kProductName) + " " + std::string(kProductVersion) + " starting (" +
             (installed ? "installed" : "not installed") + ")");

    // A run that ended without Quit is said in the log and on the card.
    auto unclean = mark_start(paths.app_folder, std::chrono::system_clock::now());

    // An install from before the install's time was kept: from now on it counts.
    if (installed) {
        ensure_install_time(
            paths.settings_file.parent_path(),
            std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
    }

    // 4: the PostgreSQL tools sit beside the program.
    if (!resource_folder) {
        return fail("the program's folder could not be determined");
    }
    std::filesystem::path pgsql = pgsql_folder(*resource_folder);

    // 4b: a restore to a moment that was under way when the program last ended is finished
    // or undone before anything else runs.
    if (auto journal = finish_or_undo_restore(
            system_tools(), restore_journal_path(paths.app_folder), settings, pgsql);
        !journal) {
        log_error(journal.error());
    }

    // 5: a service that vanished while its database stayed is registered again: by the
    // status thread once its first status is out (step 10), so the window never waits for
    // the tools.

    // 6: the shared state.
    app_ =
        std::make_unique<App>(pgsql, paths.settings_file, paths.program_data, std::move(settings));
    app_->client_count.set_run_per_count(count_per_run_);
    app_->unclean_end = unclean;
    if (clock_ahead_.count() != 0) {
        auto ahead = clock_ahead_;
        app_->wall_clock = [ahead] { return std::chrono::system_clock::now() + ahead; };
    }
    if (step_limit_) {
        app_->backups.set_step_limit(*step_limit_);
    }
    runtime_ = std::make_unique<TaskRuntime>();
    board_ = std::make_unique<StatusBoard>();
    commands_ = std::make_unique<Commands>(*app_, shell, *runtime_, board_.get());

    // 7: the start-up entry, for a program in a folder only administrators can change.
    if (auto exe = platform::executable_path()) {
        app_->logon_note = set_up_logon_start(*exe).note;
    }

    // 8: the tray.
    App& app = *app_;
    TaskRuntime& runtime = *runtime_;
    auto tray = shell.build_tray(
        tray_menu_entries(),
        [&app, &shell, &runtime](const std::string& id) {
            handle_tray_choice(app, shell, runtime, id);
        },
        [&shell] { shell.show_main_window(); });
    if (!tray) {
        return tray;
    }

    // 9: the window, unless installed and started for the tray.
    if (!installed || !starts_in_tray(args)) {
        shell.show_main_window();
    }

    // 10: the status thread, and from it the nightly thread, run until the process ends.
    StatusBoard& board = *board_;
    app.wal_stream.set_ledger_file(far_ledger_path(app.settings_path.parent_path()));
    std::thread([&app, &shell, &board, installed] {
        // The start-up duties that run tools come after the first status is out, so the
        // window never waits for them: a vanished service comes back, and the tills' access
        // is brought in line with the settings.
        bool service_checked = !installed;
        bool nightly_started = false;
        TillAccessCheck till_access;
        BackupAlerts alerts;
        DataFolderAlert data_alert;
        bool far_was_missing = false;
        constexpr std::chrono::minutes kCatchUpEvery{1};
        std::optional<std::chrono::steady_clock::time_point> last_catch_up;
        bool leftover_done = !installed;
        bool was_missing = false;
        for (;;) {
            ServerStatus status = board.show_pass(shell, status_snapshot(app));
            if (auto notice = alerts.update(status)) {
                shell.notify(notice->title, notice->body, notice->problem);
            }
            if (auto notice = data_alert.update(status)) {
                shell.notify(notice->title, notice->body, notice->problem);
            }
            // A far folder back from away gets what it missed now, not at the next check; one
            // that is there but lacks dumps (it refused a write) is tried again once a minute.
            if (status.far_behind && !status.far_missing) {
                auto now = std::chrono::steady_clock::now();
                if (far_was_missing || !last_catch_up || now - *last_catch_up >= kCatchUpEvery) {
                    last_catch_up = now;
                    std::thread([&app] { catch_up_far_copy(app.backup_needs()); }).detach();
                }
            }
            far_was_missing = status.far_missing;
            if (!service_checked) {
                service_checked = true;
                // Never beside a restore, which registers and starts the service itself.
                if (status.state == state_word(ServiceState::NotInstalled) &&
                    !app.maintenance
                         .between_runs("Register the server again",
                                       [&] {
                                           status.running = restore_vanished_service(app) ==
                                                            ServiceState::Running;
                                           status.clients.reset();
                                           return Status{};
                                       })
                         .ok()) {
                    service_checked = false; // tried again once the run has ended
                }
            }
            // A service found again may have been registered from another folder: it is
            // compared with this program's at the first pass and whenever it comes back.
            const ServiceState state = state_of_word(status.state);
            if (status.installed) {
                if (was_missing && state != ServiceState::NotInstalled) {
                    app.service_move.look_again();
                }
                was_missing = state == ServiceState::NotInstalled;
                app.service_move.pass(app, app.maintenance, state);
            }
            // The nightly check starts once a vanished service is back: a dump tried before
            // that would fail and hold the day's backup back for an hour.
            if (!nightly_started) {
                nightly_started = true;
                std::thread([&app] {
                    nightly_loop(app.backup_needs(), system_schedule_clock());
                }).detach();
            }
            till_access.pass(app, status.running, status.clients.has_value());
            if (!leftover_done && status.running) {
                leftover_done = drop_restore_leftover(app, app.maintenance);
            }
            if (auto settings = app.copy_settings()) {
                app.protection.after_pass(
                    app.tools, app.pgsql_dir, app.settings_path.parent_path(), *settings,
                    status.running, status.clients ? app.client_count.archiver() : std::nullopt);
                app.start_switch.after_pass(app.tools, app.pgsql_dir, *settings, status.running,
                                            std::chrono::system_clock::now());
                // No stream while a restore works on the server and reads the far folder.
                app.wal_stream.pass(app.tools, app.pgsql_dir, *settings,
                                    status.running && !status.restoring,
                                    status.clients ? app.client_count.stream() : std::nullopt);
            }
            fresh_base_backup_when_asked(app.backup_needs().base_backup(), status.running);
            std::this_thread::sleep_for(std::chrono::seconds(5));
        }
    }).detach();
    // Between passes, while the stream runs (and only then), its moment follows its flush
    // position; the reading is one short statement on the kept session.
    std::thread([&app, &shell, &board] {
        auto next = std::chrono::steady_clock::now();
        for (;;) {
            next += kStreamFollowEvery;
            std::this_thread::sleep_until(next);
            next = std::max(next, std::chrono::steady_clock::now() - kStreamFollowEvery);
            if (!app.wal_stream.following()) {
                continue;
            }
            auto settings = app.copy_settings();
            if (!settings) {
                continue;
            }
            if (auto followed = follow_stream_once(app.client_count, app.wal_stream, app.protection,
                                                   app.pgsql_dir, *settings)) {
                board.show_follow(shell, *followed);
            }
        }
    }).detach();
    return {};
}

void Program::command(const std::string& name, const Json& args, CommandReply reply) {
    if (!commands_) {
        reply(fail("the program is still starting"));
        return;
    }
    commands_->handle(name, args, std::move(reply));
}

void Program::second_instance() {
    if (shell_ != nullptr) {
        shell_->show_main_window();
    }
}

} // namespace tarvik
