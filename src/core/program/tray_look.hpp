// The tray's menu as it shows: its entries (each with when it is offered and what choosing it
// does), its status line and its icon. What a choice runs is the bridge's (tray_menu.hpp).
#pragma once

#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "core/program/shell.hpp"
#include "core/program/status.hpp"

namespace tarvik {

// What choosing a tray entry does: nothing (the status line), the tray's own work, or the
// page's command that names the entry in its table (commands.cpp), with its checks.
enum class TrayDoes { Nothing, Own, Command };

// One entry of the tray's menu: how it shows, when it is offered and what choosing it does.
struct TrayItem {
    TrayEntry entry = {};
    TrayDoes does = TrayDoes::Nothing;
    // TrayDoes::Own: the work, on the event thread, which it never holds up.
    void (*work)(Shell&) = nullptr;
    // TrayDoes::Command: what the tray does once the command has ended.
    void (*ended)(Shell&, const Result<Json>&) = nullptr;
    // Offered only when this says so for the status shown; always when it is not set.
    bool (*offered)(const ServerStatus&) = nullptr;
};

// The menu, top to bottom.
const std::vector<TrayItem>& tray_items();

std::vector<TrayEntry> tray_menu_entries();
std::string tray_status_line(const ServerStatus& status);
// The tray icon's form for the status: "problem" when something needs the owner (a stopped
// server's known cause, a backup problem, a vanished service), else "running" or "stopped".
std::string tray_icon_form(const ServerStatus& status);
// The status in the tray: the line, the icon's form, and each entry offered by state.
void show_tray_state(Shell& shell, const ServerStatus& status);

} // namespace tarvik
