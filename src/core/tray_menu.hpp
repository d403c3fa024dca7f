// The tray's menu: its entries, its status line and what each choice does.
#pragma once

#include <string>
#include <vector>

#include "core/app.hpp"
#include "core/shell.hpp"
#include "core/status.hpp"

namespace tarvik {

std::vector<TrayEntry> tray_menu_entries();
std::string tray_status_line(const ServerStatus& status);
// Runs on the event thread; Start and Stop go to a thread of their own.
void handle_tray_choice(App& app, Shell& shell, const std::string& id);

} // namespace tarvik
