// What the tray shows of the status: its line, its icon's form, and Start and Stop offered
// by the server's state.
#pragma once

#include <string>

#include "core/program/shell.hpp"
#include "core/program/status.hpp"

namespace tarvik {

std::string tray_status_line(const ServerStatus& status);
// The tray icon's form for the status: "problem" when something needs the owner (a stopped
// server's known cause, a backup problem, a vanished service), else "running" or "stopped".
std::string tray_icon_form(const ServerStatus& status);
// The status in the tray: the line, the icon's form, and Start and Stop offered by state.
void show_tray_state(Shell& shell, const ServerStatus& status);

} // namespace tarvik
