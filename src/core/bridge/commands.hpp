// The commands the page calls and the events the program sends it.
// What it does, at length: docs/security.md and docs/windows.md (the web view host).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "core/program/app.hpp"
#include "core/program/shell.hpp"
#include "core/program/status.hpp"
#include "core/program/status_board.hpp"
#include "core/program/task_runtime.hpp"

namespace tarvik {

// The answer to one command: a JSON result or a message for a person. Called exactly once,
// on a worker of the runtime (or the caller's thread for quit_tray and refused arguments).
using CommandReply = std::function<void(Result<Json>)>;

class Commands {
  public:
    // With a board, the page's own status requests are recorded on it as what it was shown.
    Commands(App& app, Shell& shell, TaskRuntime& runtime, StatusBoard* board = nullptr)
        : app_(app), shell_(shell), runtime_(runtime), board_(board) {}

    // Checks the arguments (missing, extra, null or mistyped ones are refused before any
    // work), then runs the command on a worker of the runtime; only quit_tray, which never
    // waits, runs on the caller's thread.
    void handle(const std::string& name, const Json& args, CommandReply reply);

    // Runs the command that the tray's menu entry `tray_entry` does as well, as the page's
    // runs (the same checks, on the same thread), with `reply` told how it ended; the tray
    // says in the log what it did. False when no command is that entry's.
    bool run_for_tray(std::string_view tray_entry, CommandReply reply);

  private:
    App& app_;
    Shell& shell_;
    TaskRuntime& runtime_;
    StatusBoard* board_;
};

// Shows the data folder (the page's button beside it, and the tray's "Open folder").
void open_data_folder(App& app, Shell& shell);
// Shows this machine's own backups (the card's "Open folder").
void open_backup_folder(App& app, Shell& shell);
// Saves the far backup folder the page chose.
Status set_backup_dir(App& app, const std::string& dir);
// The payload of one "install-step" event.
Json install_step_json(int step, const Status& outcome);
// The payload of one "restore-step" event.
Json restore_step_json(int step, const Status& outcome);
// The same for a restore to a moment.
Json moment_step_json(int step, const Status& outcome);

} // namespace tarvik
