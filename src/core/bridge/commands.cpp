#include "core/bridge/commands.hpp"

#include <exception>
#include <functional>
#include <optional>
#include <system_error>
#include <vector>

#include "base/local_time.hpp"
#include "base/text.hpp"
#include "core/backup/backup.hpp"
#include "core/bridge/command_args.hpp"
#include "core/common/database_names.hpp"
#include "core/common/folder_input.hpp"
#include "core/common/log.hpp"
#include "core/folders/backup_folders.hpp"
#include "core/install/install.hpp"
#include "core/program/clean_end.hpp"
#include "core/restore/kept_folders.hpp"
#include "core/restore/point_in_time.hpp"
#include "core/restore/restore.hpp"
#include "core/server/port_change.hpp"
#include "core/server/service.hpp"
#include "core/server/start_problems.hpp"
#include "core/server/till_access.hpp"
#include "platform/platform.hpp"

namespace tarvik {
namespace {

// Where a command runs: on the caller's (the window's) thread, which only a command that
// never waits may do; on a worker of the runtime; or on a thread of its own, for the long
// runs. A long run that breaks down answers with `broke_down` before its words.
enum class Runs { OnCaller, OnWorker, Blocking };

struct CommandContext {
    App& app;
    Shell& shell;
    StatusBoard* board;
    // Copied once before the handler runs, for a command that needs an install (and then
    // always there).
    std::optional<Settings> settings;
};

using Handler = std::function<void(CommandContext&, const CommandArgs&, const CommandReply&)>;

// Every fact of one command.
struct CommandEntry {
    const char* name = nullptr;
    std::vector<ArgSpec> args = {};
    Runs runs = Runs::OnWorker;
    Handler handler = nullptr;
    // A command that only reads is not written to the log: the page asks for the status
    // every few seconds. Every other command, and how it ended, is.
    bool only_reads = false;
    // What the log says of the arguments after the command's name: those that say what it
    // changes (the port, the folder, the backup picked).
    std::string (*logged_args)(const CommandArgs&) = nullptr;
    // Refused with kNotInstalled before its handler runs, which then has the settings.
    bool needs_install = false;
    const char* broke_down = nullptr; // Blocking only
    // The tray's menu entry that does this command too (tray_menu.cpp).
    const char* tray = nullptr;
    // A command that starts, stops, reconfigures or restarts the server runs only between
    // backups and restores, holding the maintenance lock; otherwise it is refused with
    // "A restore is running. " + this + " once it has finished."
    const char* between_runs = nullptr;
};

// What the tills need to reach the database: this machine's name and addresses, the port,
// the database, the role and its password.
Json till_connection_json(const Settings& settings) {
    Json addresses = Json::array();
    for (const auto& a : platform::machine_addresses()) {
        addresses.push(Json(a));
    }
    return Json::object({{"host", platform::machine_name()},
                         {"addresses", std::move(addresses)},
                         {"port", static_cast<unsigned>(settings.port)},
                         {"database", std::string(kPosDatabase)},
                         {"role", std::string(kPosRole)},
                         {"password", settings.pos_password}});
}

Result<Json> null_or_error(const Status& s) {
    if (!s) {
        return s.failure();
    }
    return Json();
}

// A handler whose work is a Status: null on success, else the message.
template <class Work> Handler status_of(Work work) {
    // The work is captured by copy because the handler is kept in the table and called long after
    // this function has returned. A failed Status reaches the page as an error with the same text.
    return [work](CommandContext& c, const CommandArgs& args, const CommandReply& reply) {
        reply(null_or_error(work(c, args)));
    };
}

Json dump_list_json(const Settings& settings) {
    std::optional<std::filesystem::path> far;
    if (!settings.backup_dir.empty()) {
        far = path_from_text(settings.backup_dir);
    }
    return dump_choices_json(
        restorable_dumps(local_backup_folder(path_from_text(settings.data_dir)), far));
}

Status start_server(App& app, const Settings& settings) {
    auto registered =
        ensure_service_registered(app.tools, app.pgsql_dir, path_from_text(settings.data_dir));
    if (!registered) {
        return registered.failure();
    }
    return start_service_explained(app.tools, path_from_text(settings.data_dir), settings.port);
}

// The replay's progress for the page: the time reached, in local time, and the target.
Json replay_json(std::optional<std::chrono::sys_seconds> replayed, std::string_view moment) {
    auto local = [](std::chrono::sys_seconds t) {
        auto l = platform::to_local_time(std::chrono::system_clock::time_point(t));
        return l ? format_local_time_seconds(*l) : std::string();
    };
    return Json::object({{"replayed", replayed ? Json(local(*replayed)) : Json()},
                         {"replayed_at", replayed ? Json(static_cast<std::int64_t>(
                                                        replayed->time_since_epoch().count()))
                                                  : Json()},
                         {"moment", std::string(moment)}});
}

// Every command the page may call, and the tray's entries that do the same. Adding a
// command is adding an entry here.
const std::vector<CommandEntry>& command_table() {
    using A = const CommandArgs&;
    using C = CommandContext&;
    static const std::vector<CommandEntry> table = {
        {.name = "status",
         .runs = Runs::OnWorker,
         .handler =
             [](C c, A, const CommandReply& reply) {
                 ServerStatus status = status_snapshot(c.app);
                 reply(status_json(c.board ? c.board->note_reply(std::move(status)) : status));
             },
         .only_reads = true},
        {.name = "run_install",
         .args = {{"port", ArgType::Port},
                  {"dataDir", ArgType::String},
                  {"backupDir", ArgType::String},
                  {"openFirewall", ArgType::Bool}},
         .runs = Runs::OnWorker,
         .handler = status_of([](C c, A args) {
             Shell& shell = c.shell;
             auto report = [&shell](int step, const Status& outcome) {
                 shell.emit("install-step", install_step_json(step, outcome));
             };
             return run_install(c.app, args.port("port"), args.text("dataDir"),
                                args.text("backupDir"), args.flag("openFirewall"), report);
         }),
         .logged_args =
             [](A args) {
                 return ": port " + std::to_string(args.port("port")) + ", data folder " +
                        args.text("dataDir") + ", backup folder " + args.text("backupDir");
             }},
        {.name = "install_steps",
         .args = {{"firewall", ArgType::Bool}},
         .runs = Runs::OnWorker,
         .handler =
             [](C, A args, const CommandReply& reply) {
                 Json labels = Json::array();
                 for (auto label : install_step_labels(args.flag("firewall"))) {
                     labels.push(Json(std::string(label)));
                 }
                 reply(labels);
             },
         .only_reads = true},
        {.name = "start_server",
         .runs = Runs::OnWorker,
         .handler = status_of([](C c, A) { return start_server(c.app, *c.settings); }),
         .needs_install = true,
         .tray = "start",
         .between_runs = "Start the server"},
        {.name = "stop_server",
         .runs = Runs::OnWorker,
         .handler = status_of([](C c, A) { return stop_service(c.app.tools); }),
         .tray = "stop",
         .between_runs = "Stop the server"},
        {.name = "clear_stale_lock",
         .runs = Runs::OnWorker,
         .handler = status_of([](C c, A) { return clear_stale_lock(c.app); }),
         .needs_install = true,
         .between_runs = "Clear the leftover lock file"},
        {.name = "switch_protection_on",
         .runs = Runs::OnWorker,
         .handler =
             status_of([](C c, A) { return switch_protection_on(c.app.tools, *c.settings); }),
         .needs_install = true,
         .between_runs = "Switch protection on"},
        {.name = "open_data_folder",
         .runs = Runs::OnWorker,
         .handler =
             [](C c, A, const CommandReply& reply) {
                 open_data_folder(c.app, c.shell);
                 reply(Json());
             },
         .only_reads = true,
         .tray = "folder"},
        {.name = "open_backup_folder",
         .runs = Runs::OnWorker,
         .handler =
             [](C c, A, const CommandReply& reply) {
                 open_backup_folder(c.app, c.shell);
                 reply(Json());
             },
         .only_reads = true},
        // Takes its turn of the maintenance lock itself, holding the settings' change with it.
        {.name = "change_port",
         .args = {{"port", ArgType::Port}},
         .runs = Runs::OnWorker,
         .handler = status_of(
             [](C c, A args) { return change_port(c.app, c.app.maintenance, args.port("port")); }),
         .logged_args = [](A args) { return " to " + std::to_string(args.port("port")); },
         .needs_install = true},
        {.name = "backup_now",
         .runs = Runs::Blocking,
         .handler = status_of([](C c, A) { return run_backup(c.app.backup_needs()); }),
         .needs_install = true,
         .broke_down = "the backup did not finish"},
        {.name = "set_backup_dir",
         .args = {{"dir", ArgType::String}},
         .runs = Runs::OnWorker,
         .handler = status_of([](C c, A args) { return set_backup_dir(c.app, args.text("dir")); }),
         .logged_args = [](A args) { return ": " + args.text("dir"); }},
        {.name = "quit_tray",
         .runs = Runs::OnCaller,
         .handler =
             [](C c, A, const CommandReply& reply) {
                 // A restore to a moment ended half-way leaves the tills without their server
                 // until the next start.
                 if (c.app.maintenance.running(RunKind::restore)) {
                     reply(fail_plain("A restore is running. Quit once it has finished."));
                     return;
                 }
                 // A clean end: the next start says nothing of it.
                 mark_clean_end(c.app.app_folder());
                 reply(Json());
                 c.shell.quit(0);
             },
         .tray = "quit"},
        {.name = "till_connection",
         .runs = Runs::OnWorker,
         .handler = [](C c, A,
                       const CommandReply& reply) { reply(till_connection_json(*c.settings)); },
         .only_reads = true,
         .needs_install = true},
        {.name = "change_till_password",
         .runs = Runs::OnWorker,
         .handler =
             [](C c, A, const CommandReply& reply) {
                 auto made = change_till_password(c.app, c.app.maintenance);
                 if (!made) {
                     reply(made.failure());
                     return;
                 }
                 // The settings for the tills as they are now, the new password with them.
                 auto settings = c.app.copy_settings();
                 reply(till_connection_json(settings ? *settings : *c.settings));
             },
         .needs_install = true},
        {.name = "list_dumps",
         .runs = Runs::OnWorker,
         .handler = [](C c, A, const CommandReply& reply) { reply(dump_list_json(*c.settings)); },
         .only_reads = true,
         .needs_install = true},
        {.name = "restore_dump",
         .args = {{"folder", ArgType::String},
                  {"name", ArgType::String},
                  {"confirm", ArgType::String}},
         .runs = Runs::Blocking,
         .handler =
             [](C c, A args, const CommandReply& reply) {
                 Shell& shell = c.shell;
                 auto report = [&shell](int step, const Status& outcome) {
                     shell.emit("restore-step", restore_step_json(step, outcome));
                 };
                 auto kept = run_restore(c.app, c.app.maintenance, args.text("folder"),
                                         args.text("name"), args.text("confirm"), report);
                 reply(kept ? Result<Json>(Json::object({{"kept", *kept}})) : kept.failure());
             },
         .logged_args = [](A args) { return ": " + args.text("folder") + " " + args.text("name"); },
         .broke_down = "the restore did not finish"},
        {.name = "list_kept_databases",
         .runs = Runs::OnWorker,
         .handler =
             [](C c, A, const CommandReply& reply) {
                 auto kept = kept_databases(c.app);
                 reply(kept ? Result<Json>(kept_databases_json(*kept)) : kept.failure());
             },
         .only_reads = true,
         .needs_install = true},
        {.name = "list_moments",
         .runs = Runs::OnWorker,
         .handler = [](C c, A, const CommandReply& reply) { reply(moment_choices(c.app)); },
         .only_reads = true,
         .needs_install = true},
        {.name = "restore_moment",
         .args = {{"moment", ArgType::String}, {"confirm", ArgType::String}},
         .runs = Runs::Blocking,
         .handler =
             [](C c, A args, const CommandReply& reply) {
                 Shell& shell = c.shell;
                 std::string moment = args.text("moment");
                 auto report = [&shell](int step, const Status& outcome) {
                     shell.emit("restore-step", moment_step_json(step, outcome));
                 };
                 auto replay = [&shell, moment](std::optional<std::chrono::sys_seconds> at) {
                     shell.emit("restore-replay", replay_json(at, moment));
                 };
                 auto kept = run_moment_restore(c.app.backup_needs(), moment, args.text("confirm"),
                                                report, replay);
                 // Only a folder that is there is named.
                 reply(!kept        ? Result<Json>(kept.failure())
                       : kept->kept ? Result<Json>(Json::object(
                                          {{"kept", path_text(kept->kept->filename())}}))
                                    : Result<Json>(Json::object({{"kept", Json()}})));
             },
         .logged_args = [](A args) { return ": " + args.text("moment"); },
         .broke_down = "the restore did not finish"},
        {.name = "list_kept_folders",
         .runs = Runs::OnWorker,
         .handler =
             [](C c, A, const CommandReply& reply) {
                 reply(kept_folders_json(kept_folders(path_from_text(c.settings->data_dir))));
             },
         .only_reads = true,
         .needs_install = true},
        {.name = "remove_kept_folder",
         .args = {{"name", ArgType::String}},
         .runs = Runs::OnWorker,
         .handler = status_of([](C c, A args) {
             return remove_kept_folder(path_from_text(c.settings->data_dir), args.text("name"));
         }),
         .logged_args = [](A args) { return ": " + args.text("name"); },
         .needs_install = true},
        {.name = "drop_kept_database",
         .args = {{"name", ArgType::String}},
         .runs = Runs::OnWorker,
         .handler =
             status_of([](C c, A args) { return drop_kept_database(c.app, args.text("name")); }),
         .logged_args = [](A args) { return ": " + args.text("name"); }},
    };
    return table;
}

const CommandEntry* find_command(const std::function<bool(const CommandEntry&)>& wanted) {
    for (const auto& e : command_table()) {
        if (wanted(e)) {
            return &e;
        }
    }
    return nullptr;
}

// Runs the entry's handler where the entry says, once the settings of a command that needs
// an install are there.
void run_command(const CommandEntry& entry, CommandContext context, CommandArgs args,
                 CommandReply reply, TaskRuntime& runtime) {
    // Every command but quit_tray may wait on a tool or a lock, so none holds up the window.
    auto run = [entry = &entry](CommandContext& c, const CommandArgs& a, const CommandReply& r) {
        if (entry->needs_install) {
            c.settings = c.app.copy_settings();
            if (!c.settings) {
                r(fail(std::string(kNotInstalled)));
                return;
            }
        }
        if (entry->between_runs == nullptr) {
            entry->handler(c, a, r);
            return;
        }
        bool ran = false;
        Status refused = c.app.maintenance.between_runs(entry->between_runs, [&] {
            ran = true;
            entry->handler(c, a, r);
            return Status{};
        });
        if (!ran) {
            r(refused.failure());
        }
    };
    switch (entry.runs) {
    case Runs::OnCaller:
        run(context, args, reply);
        return;
    case Runs::OnWorker:
        runtime.spawn(
            [run, context, args = std::move(args), reply]() mutable { run(context, args, reply); });
        return;
    case Runs::Blocking:
        runtime.spawn_blocking(
            [run, entry = &entry, context, args = std::move(args), reply]() mutable {
                try {
                    run(context, args, reply);
                } catch (const std::exception& e) {
                    reply(fail(std::string(entry->broke_down) + ": " + e.what()));
                } catch (...) {
                    reply(fail(std::string(entry->broke_down) + ": it broke down"));
                }
            });
        return;
    }
}

} // namespace

// The error key is present on success too, as an empty string, so a reader finds the same three
// keys in every event. The error is read from the outcome only when it failed.
Json install_step_json(int step, const Status& outcome) {
    return Json::object({{"label", std::string(install_step_label(step))},
                         {"ok", outcome.ok()},
                         {"error", outcome.ok() ? std::string() : outcome.error()}});
}

Json restore_step_json(int step, const Status& outcome) {
    return Json::object({{"label", std::string(restore_step_label(step))},
                         {"ok", outcome.ok()},
                         {"error", outcome.ok() ? std::string() : outcome.error()}});
}

Json moment_step_json(int step, const Status& outcome) {
    return Json::object({{"label", std::string(moment_step_label(step))},
                         {"ok", outcome.ok()},
                         {"error", outcome.ok() ? std::string() : outcome.error()}});
}

void open_data_folder(App& app, Shell& shell) {
    // Works before an install as well: without settings the folder falls back to the fixed one
    // under the program data folder.
    auto settings = app.copy_settings();
    std::filesystem::path folder =
        settings ? path_from_text(settings->data_dir) : app.program_data / "Tarvik" / "pos-db";
    std::error_code ec;
    // The overload with an error_code does not throw, so a folder that is missing or cannot be
    // examined simply opens nothing.
    if (std::filesystem::is_directory(folder, ec)) {
        shell.open_folder(folder);
    }
}

void open_backup_folder(App& app, Shell& shell) {
    auto settings = app.copy_settings();
    // There is no fallback here, unlike in open_data_folder: without settings there is no data
    // folder to work the backup folder out from.
    if (!settings) {
        return;
    }
    std::filesystem::path folder = local_backup_folder(path_from_text(settings->data_dir));
    std::error_code ec;
    if (std::filesystem::is_directory(folder, ec)) {
        shell.open_folder(folder);
    }
}

Status set_backup_dir(App& app, const std::string& dir) {
    std::string trimmed = trim(dir);
    if (trimmed.empty()) {
        return fail_plain("Choose a folder for the backups.");
    }
    if (auto full = require_full_path(FolderKind::Backup, trimmed); !full) {
        return full;
    }
    if (auto prepared = prepare_backup_folder(path_from_text(trimmed)); !prepared) {
        return prepared;
    }
    {
        // Waits for a port change to end, so neither saves over the other.
        auto change = app.settings.begin_change();
        // The new folder is in memory at once: backups use it until the program ends, also
        // when the save below fails.
        auto changed = app.settings.update([&](Settings& s) { s.backup_dir = trimmed; });
        if (!changed) {
            return fail(std::string(kNotInstalled));
        }
        if (auto saved = save_settings(*changed, app.settings_path); !saved) {
            return fail(path_text(app.settings_path) + ": " + saved.error());
        }
    }
    app.backups.clear_error();
    return {};
}

void Commands::handle(const std::string& name, const Json& args, CommandReply reply) {
    const CommandEntry* entry = find_command([&](const CommandEntry& e) { return name == e.name; });
    if (entry == nullptr) {
        reply(fail("unknown command: " + name));
        return;
    }
    auto read = CommandArgs::read(name, entry->args, args);
    if (!read) {
        reply(read.failure());
        return;
    }
    if (!entry->only_reads) {
        log_info("the page asked for " + name +
                 (entry->logged_args ? entry->logged_args(*read) : ""));
        reply = [name, reply = std::move(reply)](Result<Json> outcome) {
            if (outcome) {
                log_info(name + " done");
            } else {
                for (auto line : split_lines(outcome.error())) {
                    if (!line.empty()) {
                        log_warn(name + " failed: " + std::string(line));
                    }
                }
            }
            reply(std::move(outcome));
        };
    }
    run_command(*entry, CommandContext{app_, shell_, board_, std::nullopt}, std::move(*read),
                std::move(reply), runtime_);
}

bool Commands::run_for_tray(std::string_view tray_entry, CommandReply reply) {
    const CommandEntry* entry = find_command(
        [&](const CommandEntry& e) { return e.tray != nullptr && tray_entry == e.tray; });
    if (entry == nullptr) {
        return false;
    }
    // The tray's commands take no arguments.
    auto none = CommandArgs::read(entry->name, entry->args, Json::object());
    if (!none) {
        reply(none.failure());
        return true;
    }
    run_command(*entry, CommandContext{app_, shell_, board_, std::nullopt}, std::move(*none),
                std::move(reply), runtime_);
    return true;
}

} // namespace tarvik
