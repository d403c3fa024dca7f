#include "core/bridge/commands.hpp"

#include <exception>
#include <functional>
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
#include "core/restore/kept_folders.hpp"
#include "core/restore/point_in_time.hpp"
#include "core/restore/restore.hpp"
#include "core/server/port_change.hpp"
#include "core/server/service.hpp"
#include "core/server/start_problems.hpp"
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
};

using Handler = std::function<void(CommandContext&, const CommandArgs&, const CommandReply&)>;

struct CommandEntry {
    const char* name;
    std::vector<ArgSpec> args;
    Runs runs;
    Handler handler;
    const char* broke_down = nullptr; // Blocking only
};

// Commands that only read are not written to the log: the page asks for the status every
// few seconds. Every other command, and how it ended, is.
bool only_reads(const std::string& name) {
    return name == "status" || name == "open_data_folder" || name == "open_backup_folder" ||
           name == "list_dumps" || name == "list_kept_databases" || name == "till_connection" ||
           name == "list_moments" || name == "list_kept_folders" || name == "install_steps";
}

// What the owner asked for, in the log's words: the command and the arguments that say
// what it changes (the port, the folder, the backup picked).
std::string asked_text(const std::string& name, const CommandArgs& args) {
    std::string text = "the page asked for " + name;
    if (name == "change_port") {
        text += " to " + std::to_string(args.port("port"));
    } else if (name == "set_backup_dir") {
        text += ": " + args.text("dir");
    } else if (name == "restore_dump") {
        text += ": " + args.text("folder") + " " + args.text("name");
    } else if (name == "restore_moment") {
        text += ": " + args.text("moment");
    } else if (name == "drop_kept_database" || name == "remove_kept_folder") {
        text += ": " + args.text("name");
    } else if (name == "run_install") {
        text += ": port " + std::to_string(args.port("port")) + ", data folder " +
                args.text("dataDir") + ", backup folder " + args.text("backupDir");
    }
    return text;
}

// What the tills need to reach the database: this machine's name and addresses, the port,
// the database, the role and its password.
Result<Json> till_connection_reply(App& app) {
    auto settings = app.copy_settings();
    if (!settings) {
        return fail(std::string(kNotInstalled));
    }
    Json addresses = Json::array();
    for (const auto& a : platform::machine_addresses()) {
        addresses.push(Json(a));
    }
    return Json::object({{"host", platform::machine_name()},
                         {"addresses", std::move(addresses)},
                         {"port", static_cast<unsigned>(settings->port)},
                         {"database", std::string(kPosDatabase)},
                         {"role", std::string(kPosRole)},
                         {"password", settings->pos_password}});
}

Result<Json> null_or_error(const Status& s) {
    if (!s) {
        return fail(s.error());
    }
    return Json();
}

// A handler whose work is a Status: null on success, else the message.
template <class Work> Handler status_of(Work work) {
    return [work](CommandContext& c, const CommandArgs& args, const CommandReply& reply) {
        reply(null_or_error(work(c, args)));
    };
}

Result<Json> list_dumps_reply(App& app) {
    auto settings = app.copy_settings();
    if (!settings) {
        return fail(std::string(kNotInstalled));
    }
    std::optional<std::filesystem::path> far;
    if (!settings->backup_dir.empty()) {
        far = path_from_text(settings->backup_dir);
    }
    return dump_choices_json(
        restorable_dumps(local_backup_folder(path_from_text(settings->data_dir)), far));
}

Status start_server(App& app) {
    auto settings = app.copy_settings();
    if (!settings) {
        return fail(std::string(kNotInstalled));
    }
    auto registered =
        ensure_service_registered(app.tools, app.pgsql_dir, path_from_text(settings->data_dir));
    if (!registered) {
        return fail(registered.error());
    }
    return start_service_explained(app.tools, path_from_text(settings->data_dir), settings->port);
}

// The replay's progress for the page: the time reached, in local time, and the target.
Json replay_json(std::optional<std::chrono::sys_seconds> replayed, std::string_view moment) {
    auto local = [](std::chrono::sys_seconds t) {
        auto l = platform::to_local_time(std::chrono::system_clock::time_point(t));
        return l ? format_local_time_seconds(*l) : std::string();
    };
    return Json::object({{"replayed", replayed ? Json(local(*replayed)) : Json()},
                         {"moment", std::string(moment)}});
}

Result<std::filesystem::path> data_folder_of(App& app) {
    auto settings = app.copy_settings();
    if (!settings) {
        return fail(std::string(kNotInstalled));
    }
    return path_from_text(settings->data_dir);
}

// Every command the page may call: its name, its arguments and what it does. Adding a
// command is adding an entry here.
const std::vector<CommandEntry>& command_table() {
    using A = const CommandArgs&;
    using C = CommandContext&;
    static const std::vector<CommandEntry> table = {
        {"status",
         {},
         Runs::OnWorker,
         [](C c, A, const CommandReply& reply) {
             ServerStatus status = status_snapshot(c.app);
             reply(status_json(c.board ? c.board->note_reply(std::move(status)) : status));
         }},
        {"run_install",
         {{"port", ArgType::Port},
          {"dataDir", ArgType::String},
          {"backupDir", ArgType::String},
          {"openFirewall", ArgType::Bool}},
         Runs::OnWorker,
         status_of([](C c, A args) {
             Shell& shell = c.shell;
             auto report = [&shell](int step, const Status& outcome) {
                 shell.emit("install-step", install_step_json(step, outcome));
             };
             return run_install(c.app, args.port("port"), args.text("dataDir"),
                                args.text("backupDir"), args.flag("openFirewall"), report);
         })},
        {"install_steps",
         {{"firewall", ArgType::Bool}},
         Runs::OnWorker,
         [](C, A args, const CommandReply& reply) {
             Json labels = Json::array();
             for (auto label : install_step_labels(args.flag("firewall"))) {
                 labels.push(Json(std::string(label)));
             }
             reply(labels);
         }},
        {"start_server", {}, Runs::OnWorker, status_of([](C c, A) { return start_server(c.app); })},
        {"stop_server", {}, Runs::OnWorker, status_of([](C c, A) {
             return stop_server_between_runs(c.app.tools, c.app.maintenance);
         })},
        {"clear_stale_lock", {}, Runs::OnWorker, status_of([](C c, A) {
             return clear_stale_lock(c.app);
         })},
        {"switch_protection_on", {}, Runs::OnWorker, status_of([](C c, A) {
             auto settings = c.app.copy_settings();
             return settings ? switch_protection_on(c.app.tools, *settings)
                             : fail(std::string(kNotInstalled));
         })},
        {"open_data_folder",
         {},
         Runs::OnWorker,
         [](C c, A, const CommandReply& reply) {
             open_data_folder(c.app, c.shell);
             reply(Json());
         }},
        {"open_backup_folder",
         {},
         Runs::OnWorker,
         [](C c, A, const CommandReply& reply) {
             open_backup_folder(c.app, c.shell);
             reply(Json());
         }},
        {"change_port", {{"port", ArgType::Port}}, Runs::OnWorker, status_of([](C c, A args) {
             return change_port(c.app, c.app.maintenance, args.port("port"));
         })},
        {"backup_now",
         {},
         Runs::Blocking,
         status_of([](C c, A) { return run_backup(c.app.backup_needs()); }),
         "the backup did not finish"},
        {"set_backup_dir", {{"dir", ArgType::String}}, Runs::OnWorker, status_of([](C c, A args) {
             return set_backup_dir(c.app, args.text("dir"));
         })},
        {"quit_tray",
         {},
         Runs::OnCaller,
         [](C c, A, const CommandReply& reply) {
             reply(Json());
             c.shell.quit(0);
         }},
        {"till_connection",
         {},
         Runs::OnWorker,
         [](C c, A, const CommandReply& reply) { reply(till_connection_reply(c.app)); }},
        {"list_dumps",
         {},
         Runs::OnWorker,
         [](C c, A, const CommandReply& reply) { reply(list_dumps_reply(c.app)); }},
        {"restore_dump",
         {{"folder", ArgType::String}, {"name", ArgType::String}, {"confirm", ArgType::String}},
         Runs::Blocking,
         [](C c, A args, const CommandReply& reply) {
             Shell& shell = c.shell;
             auto report = [&shell](int step, const Status& outcome) {
                 shell.emit("restore-step", restore_step_json(step, outcome));
             };
             auto kept = run_restore(c.app, c.app.maintenance, args.text("folder"),
                                     args.text("name"), args.text("confirm"), report);
             reply(kept ? Result<Json>(Json::object({{"kept", *kept}})) : fail(kept.error()));
         },
         "the restore did not finish"},
        {"list_kept_databases",
         {},
         Runs::OnWorker,
         [](C c, A, const CommandReply& reply) {
             auto kept = kept_databases(c.app);
             reply(kept ? Result<Json>(kept_databases_json(*kept)) : fail(kept.error()));
         }},
        {"list_moments",
         {},
         Runs::OnWorker,
         [](C c, A, const CommandReply& reply) { reply(moment_choices(c.app)); }},
        {"restore_moment",
         {{"moment", ArgType::String}, {"confirm", ArgType::String}},
         Runs::Blocking,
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
             reply(kept ? Result<Json>(Json::object({{"kept", path_text(kept->filename())}}))
                        : fail(kept.error()));
         },
         "the restore did not finish"},
        {"list_kept_folders",
         {},
         Runs::OnWorker,
         [](C c, A, const CommandReply& reply) {
             auto data = data_folder_of(c.app);
             reply(data ? Result<Json>(kept_folders_json(kept_folders(*data)))
                        : fail(data.error()));
         }},
        {"remove_kept_folder",
         {{"name", ArgType::String}},
         Runs::OnWorker,
         status_of([](C c, A args) {
             auto data = data_folder_of(c.app);
             return data ? remove_kept_folder(*data, args.text("name"))
                         : Status(fail(data.error()));
         })},
        {"drop_kept_database",
         {{"name", ArgType::String}},
         Runs::OnWorker,
         status_of([](C c, A args) { return drop_kept_database(c.app, args.text("name")); })},
    };
    return table;
}

} // namespace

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
    auto settings = app.copy_settings();
    std::filesystem::path folder =
        settings ? path_from_text(settings->data_dir) : app.program_data / "Tarvik" / "pos-db";
    std::error_code ec;
    if (std::filesystem::is_directory(folder, ec)) {
        shell.open_folder(folder);
    }
}

void open_backup_folder(App& app, Shell& shell) {
    auto settings = app.copy_settings();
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
        return fail("Choose a folder for the backups.");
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
    const CommandEntry* entry = nullptr;
    for (const auto& e : command_table()) {
        if (name == e.name) {
            entry = &e;
        }
    }
    if (entry == nullptr) {
        reply(fail("unknown command: " + name));
        return;
    }
    auto read = CommandArgs::read(name, entry->args, args);
    if (!read) {
        reply(fail(read.error()));
        return;
    }
    if (!only_reads(name)) {
        log_info(asked_text(name, *read));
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
    // Every command but quit_tray may wait on a tool or a lock, so none holds up the window.
    CommandContext context{app_, shell_, board_};
    switch (entry->runs) {
    case Runs::OnCaller:
        entry->handler(context, *read, reply);
        return;
    case Runs::OnWorker:
        runtime_.spawn([entry, context, checked = std::move(*read), reply]() mutable {
            entry->handler(context, checked, reply);
        });
        return;
    case Runs::Blocking:
        runtime_.spawn_blocking([entry, context, checked = std::move(*read), reply]() mutable {
            try {
                entry->handler(context, checked, reply);
            } catch (const std::exception& e) {
                reply(fail(std::string(entry->broke_down) + ": " + e.what()));
            } catch (...) {
                reply(fail(std::string(entry->broke_down) + ": it broke down"));
            }
        });
        return;
    }
}

} // namespace tarvik
