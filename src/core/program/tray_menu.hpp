// The tray's menu: its entries, its status line and what each choice does.
#pragma once

#include <string>
#include <vector>

#include "core/program/app.hpp"
#include "core/program/shell.hpp"
#include "core/program/status.hpp"
#include "core/program/task_runtime.hpp"

namespace tarvik {

std::vector<TrayEntry> tray_menu_entries();
std::string tray_status_line(const ServerStatus& status);
// The tray icon's form for the status: "problem" when something needs the owner (a stopped
// server's known cause, a backup problem, a vanished service), else "running" or "stopped".
std::string tray_icon_form(const ServerStatus& status);
// The status in the tray: the line, the icon's form, and Start and Stop offered by state.
void show_tray_state(Shell& shell, const ServerStatus& status);
// Runs on the event thread and never waits there. Start, Stop, Open folder and Quit tray are
// the page's commands of the same name (with their checks, on their threads); Status and
// Change port... show the window.
void handle_tray_choice(App& app, Shell& shell, TaskRuntime& runtime, const std::string& id);

} // namespace tarvik
