// What a choice in the tray's menu does (the menu itself and what it shows of the status are
// core/program/tray_look.hpp).
#pragma once

#include <string>

#include "core/program/app.hpp"
#include "core/program/shell.hpp"
#include "core/program/task_runtime.hpp"

namespace tarvik {

// Runs on the event thread and never waits there. Start, Stop, Open folder and Quit tray are
// the page's commands of the same name (with their checks, on their threads); Status and
// Change port... show the window.
void handle_tray_choice(App& app, Shell& shell, TaskRuntime& runtime, const std::string& id);

} // namespace tarvik
