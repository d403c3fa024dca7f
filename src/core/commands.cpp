/*
 * Checks a command and its JSON arguments against a table of specs, then runs the work picked by
 * comparing names. Commands::handle is the way in: it answers refusals itself, does quit_tray in
 * place, gives the backup and the restore to blocking tasks, and leaves the other commands to one
 * worker task with a branch for each. The branches read the raw JSON without testing it again, so
 * they depend on check_arguments having passed first. The App and the Shell are captured by
 * reference and must outlive the tasks.
 */
#include "core/commands.hpp"

#include <exception>
#include <system_error>

#include "core/backup.hpp"
#include "core/backup_folders.hpp"
#include "core/folder_input.hpp"
#include "core/install.hpp"
#include "core/port_change.hpp"
#include "core/restore.hpp"
#include "core/service.hpp"
#include "core/start_problems.hpp"
#include "core/text.hpp"

namespace tarvik {
namespace {

enum class ArgType { Port, String, Bool };

struct ArgSpec {
    const char* name;
    ArgType type;
};

// Describes just what a command accepts; what it does is in Commands::handle, under the same name.
struct CommandSpec {
    const char* name;
    std::vector<ArgSpec> args;
};

// A name that is not listed here is refused before any work. A name added here also needs its
// branch in Commands::handle, because the if chain there has no final else and would end without a
// reply.
const std::vector<CommandSpec>& command_specs() {
    static const std::vector<CommandSpec> specs = {
        {"status", {}},
        {"run_install",
         {{"port", ArgType::Port},
          {"dataDir", ArgType::String},
          {"backupDir", ArgType::String},
          {"openFirewall", ArgType::Bool}}},
        {"start_server", {}},
        {"stop_server", {}},
        {"clear_stale_lock", {}},
        {"open_data_folder", {}},
        {"change_port", {{"port", ArgType::Port}}},
        {"backup_now", {}},
        {"set_backup_dir", {{"dir", ArgType::String}}},
        {"quit_tray", {}},
        {"list_dumps", {}},
        {"restore_dump",
         {{"folder", ArgType::String}, {"name", ArgType::String}, {"confirm", ArgType::String}}},
        {"list_kept_databases", {}},
        {"drop_kept_database", {{"name", ArgType::String}}},
    };
    return specs;
}

// The bridge's own argument check: every argument present, of its type, nothing else.
Status check_arguments(const std::string& command, const Json& args) {
    const CommandSpec* known = nullptr;
    for (const auto& s : command_specs()) {
        if (command == s.name) {
            known = &s;
        }
    }
    if (known == nullptr) {
        return fail("unknown command: " + command);
    }
    // Shared by the messages below, so that each of them names the command.
    std::string prefix = "invalid arguments for " + command + ": ";
    if (!args.is_object()) {
        return fail(prefix + "expected an object of named arguments");
    }
    // This pass goes over what was sent, so it finds extra and mistyped arguments but cannot
    // notice one that is absent; the loop over the specs further down does that.
    for (const auto& [key, value] : args.members()) {
        const ArgSpec* arg = nullptr;
        for (const auto& a : known->args) {
            if (key == a.name) {
                arg = &a;
            }
        }
        if (arg == nullptr) {
            return fail(prefix + "unexpected argument `" + key + "`");
        }
        bool ok = false;
        switch (arg->type) {
        case ArgType::Port: {
            auto n = value.as_uint();
            // Both ends of the port range pass: 0 and 65535 are accepted and 65536 is refused.
            // port_arg relies on this when it narrows the number to 16 bits.
            ok = n && *n <= 65535;
            if (!ok) {
                return fail(prefix + "`" + key + "` must be a whole number from 0 to 65535");
            }
            break;
        }
        case ArgType::String:
            if (!value.is_string()) {
                return fail(prefix + "`" + key + "` must be a string");
            }
            break;
        case ArgType::Bool:
            if (!value.is_bool()) {
                return fail(prefix + "`" + key + "` must be true or false");
            }
            break;
        }
    }
    for (const auto& a : known->args) {
        if (args.find(a.name) == nullptr) {
            return fail(prefix + "missing argument `" + std::string(a.name) + "`");
        }
    }
    return {};
}

// The key must be declared as a Port and the arguments must have passed check_arguments, since
// neither the lookup nor the number is tested before it is dereferenced.
std::uint16_t port_arg(const Json& args, const char* key) {
    return static_cast<std::uint16_t>(*args.find(key)->as_uint());
}

// Lets work that yields only a Status answer a command: success turns into an empty Json and
// failure keeps its message.
Result<Json> null_or_error(const Status& s) {
    if (!s) {
        return fail(s.error());
    }
    return Json();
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

void open_data_folder(App& app, Shell& shell) {
    // An install may not have happened yet, in which case the fixed folder under the program data
    // folder is tried.
    auto settings = app.copy_settings();
    std::filesystem::path folder =
        settings ? path_from_text(settings->data_dir) : app.program_data / "Tarvik" / "pos-db";
    // Receives a failure of the check in place of an exception; the folder then counts as absent
    // and is not opened.
    std::error_code ec;
    if (std::filesystem::is_directory(folder, ec)) {
        shell.open_folder(folder);
    }
}

// Everything that can be refused about the folder is settled before a lock is taken, so a bad
// choice changes nothing and a slow folder does not hold up other users of the settings.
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
        std::lock_guard change(app.settings_change_mutex);
        // Takes a copy out of the inner block, so that the file is written after settings_mutex is
        // released and readers of the settings do not wait for the disk.
        std::optional<Settings> changed;
        {
            // Taken second, inside settings_change_mutex. Code that needs both has to keep this
            // order, or two threads could each wait for the other's lock.
            std::lock_guard lock(app.settings_mutex);
            if (!app.settings) {
                return fail(std::string(kNotInstalled));
            }
            // The new folder is in memory at once: backups use it until the program ends,
            // also when the save below fails.
            app.settings->backup_dir = trimmed;
            changed = app.settings;
        }
        if (auto saved = save_settings(*changed, app.settings_path); !saved) {
            return fail(path_text(app.settings_path) + ": " + saved.error());
        }
    }
    // The two settings locks are released before this one is taken. An earlier backup error is
    // dropped because the folder has changed, which happens only once the save has succeeded.
    std::lock_guard lock(app.last_backup_error_mutex);
    app.last_backup_error.reset();
    return {};
}

void Commands::handle(const std::string& name, const Json& args, CommandReply reply) {
    if (auto checked = check_arguments(name, args); !checked) {
        reply(fail(checked.error()));
        return;
    }
    // Local references let the tasks below capture the App and the Shell themselves instead of
    // this object, so a task does not depend on the Commands object staying alive.
    App& app = app_;
    Shell& shell = shell_;

    // The one command that runs on the caller's (the window's) thread: it never waits.
    if (name == "quit_tray") {
        // Answers first, since quitting comes next and the answer should not depend on it.
        reply(Json());
        shell.quit(0);
        return;
    }

    // Every other command may wait on a tool or a lock, so none holds up the window.
    if (name == "backup_now") {
        runtime_.spawn_blocking([&app, reply] {
            // Without the catch blocks a backup that throws would leave the page without an
            // answer.
            try {
                reply(null_or_error(run_backup(app)));
            } catch (const std::exception& e) {
                reply(fail(std::string("the backup did not finish: ") + e.what()));
            } catch (...) {
                reply(fail("the backup did not finish: it broke down"));
            }
        });
        return;
    }
    if (name == "restore_dump") {
        // The arguments and the reply are copied into the task, because the caller's JSON may be
        // gone when it starts. The Shell is captured by reference for the progress events.
        runtime_.spawn_blocking([&app, &shell, args, reply] {
            auto report = [&shell](int step, const Status& outcome) {
                shell.emit("restore-step", restore_step_json(step, outcome));
            };
            try {
                // The three lookups are dereferenced untested: check_arguments has already made
                // sure that each is present and is a string.
                auto kept = run_restore(app, args.find("folder")->as_string(),
                                        args.find("name")->as_string(),
                                        args.find("confirm")->as_string(), report);
                reply(kept ? Result<Json>(Json::object({{"kept", *kept}})) : fail(kept.error()));
            } catch (const std::exception& e) {
                reply(fail(std::string("the restore did not finish: ") + e.what()));
            } catch (...) {
                reply(fail("the restore did not finish: it broke down"));
            }
        });
        return;
    }
    // One task body serves all the remaining commands, and the name it copied picks the branch. A
    // return inside it ends the task alone, so each early return has to be preceded by its own
    // reply.
    runtime_.spawn([&app, &shell, name, args, reply] {
        if (name == "status") {
            reply(status_json(status_snapshot(app)));
        } else if (name == "open_data_folder") {
            open_data_folder(app, shell);
            reply(Json());
        } else if (name == "start_server") {
            auto settings = app.copy_settings();
            if (!settings) {
                reply(fail(std::string(kNotInstalled)));
                return;
            }
            // The service must be registered before it can be started; if that fails, its error is
            // the answer and the start is skipped.
            auto registered = ensure_service_registered(app.tools, app.pgsql_dir,
                                                        path_from_text(settings->data_dir));
            if (!registered) {
                reply(fail(registered.error()));
                return;
            }
            reply(null_or_error(start_service_explained(
                app.tools, path_from_text(settings->data_dir), settings->port)));
        } else if (name == "clear_stale_lock") {
            reply(null_or_error(clear_stale_lock(app)));
        } else if (name == "stop_server") {
            reply(null_or_error(stop_service(app.tools)));
        } else if (name == "change_port") {
            reply(null_or_error(change_port(app, port_arg(args, "port"))));
        } else if (name == "set_backup_dir") {
            reply(null_or_error(set_backup_dir(app, args.find("dir")->as_string())));
        } else if (name == "list_dumps") {
            auto settings = app.copy_settings();
            if (!settings) {
                reply(fail(std::string(kNotInstalled)));
                return;
            }
            // Left unset when the settings hold no backup folder, so only the local folder is
            // passed on as a place to look.
            std::optional<std::filesystem::path> far;
            if (!settings->backup_dir.empty()) {
                far = path_from_text(settings->backup_dir);
            }
            reply(dump_choices_json(
                restorable_dumps(local_backup_folder(path_from_text(settings->data_dir)), far)));
        } else if (name == "list_kept_databases") {
            // A failure to list is answered as an error, which keeps it apart from a successful
            // list that happens to be empty.
            auto kept = kept_databases(app);
            reply(kept ? Result<Json>(kept_databases_json(*kept)) : fail(kept.error()));
        } else if (name == "drop_kept_database") {
            reply(null_or_error(drop_kept_database(app, args.find("name")->as_string())));
        } else if (name == "run_install") {
            auto report = [&shell](int step, const Status& outcome) {
                shell.emit("install-step", install_step_json(step, outcome));
            };
            reply(null_or_error(run_install(app, port_arg(args, "port"),
                                            args.find("dataDir")->as_string(),
                                            args.find("backupDir")->as_string(),
                                            args.find("openFirewall")->as_bool(), report)));
        }
    });
}

} // namespace tarvik
