// The tray's menu: its entries and what each choice does (what it shows of the status is
// core/program/tray_look.hpp).
#pragma once

#include <string>
#include <vector>

#include "core/program/app.hpp"
#include "core/program/shell.hpp"
#include "core/program/task_runtime.hpp"

namespace tarvik {

std::vector<TrayEntry> tray_menu_entries();
// Runs on the event thread and never waits there: Start, Stop and Open folder, which run
// tools or take the settings lock, go to the runtime's workers.
void handle_tray_choice(App& app, Shell& shell, TaskRuntime& runtime, const std::string& id);

} // namespace tarvik
