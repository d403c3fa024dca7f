// The program as the window shell sees it: the set-up hook, the commands, the hand-over.
// What it does, at length: docs/program.md.
#pragma once

#include <chrono>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "core/bridge/commands.hpp"
#include "core/program/app.hpp"
#include "core/program/shell.hpp"
#include "core/program/task_runtime.hpp"

namespace tarvik {

// Whether the arguments ask for a start in the tray ("--tray", in that letter case).
bool starts_in_tray(const std::vector<std::string>& args);

class StatusBoard;

class Program {
  public:
    Program();
    ~Program();

    // The set-up hook. The shell runs it on its event thread once the hidden main window
    // exists, with the program's arguments (without the program name) and the folder of
    // the executable (nothing when it cannot be determined). A failure stops the program.
    Status setup(Shell& shell, const std::vector<std::string>& args,
                 const std::optional<std::filesystem::path>& resource_folder);

    // A command from the page; the reply may come on another thread.
    void command(const std::string& name, const Json& args, CommandReply reply);

    // A second start of the program handed over to this one.
    void second_instance();

    // Counts the clients with a new psql run per status pass instead of the kept session
    // (the benchmark compares the two; automation builds only). Before setup.
    void count_clients_per_run() { count_per_run_ = true; }
    // Automation only: the status judges the backups' freshness this far ahead of the clock.
    void move_clock_ahead(std::chrono::seconds ahead) { clock_ahead_ = ahead; }
    // Automation only: every backup step gets this time limit instead of the size's.
    void limit_backup_steps(std::chrono::milliseconds limit) { step_limit_ = limit; }

    // For tests and the shell: the state, once set up.
    App* app() { return app_.get(); }

  private:
    Shell* shell_ = nullptr;
    bool count_per_run_ = false;
    std::chrono::seconds clock_ahead_{0};
    std::optional<std::chrono::milliseconds> step_limit_;
    std::unique_ptr<App> app_;
    std::unique_ptr<TaskRuntime> runtime_;
    std::unique_ptr<Commands> commands_;
    std::unique_ptr<StatusBoard> board_; // what the page and the tray were last shown
};

} // namespace tarvik
