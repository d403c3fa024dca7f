/*
 * Turns a status record into the tray's text, icon and enabled entries, and a menu choice into an
 * action. show_tray_state is the path in from the status, handle_tray_choice the path back from
 * the menu. The two meet only in the entry ids.
 */
#include "core/program/tray_menu.hpp"

#include "core/bridge/commands.hpp"
#include "core/common/log.hpp"
#include "core/server/service.hpp"
#include "core/server/start_problems.hpp"

namespace tarvik {

// The ids must match those used in show_tray_state and handle_tray_choice. The first entry is
// greyed out because it only displays the status line.
std::vector<TrayEntry> tray_menu_entries() {
    return {
        {"line", "Reading the server...", false, false},
        {"", "", false, true},
        {"show", "Status", true, false},
        {"start", "Start", true, false},
        {"stop", "Stop", true, false},
        {"folder", "Open folder", true, false},
        {"port", "Change port...", true, false},
        {"", "", false, true},
        {"quit", "Quit tray", true, false},
    };
}

namespace {

constexpr const char* kDash = " \xE2\x80\x94 "; // an em dash between blanks

} // namespace

std::string tray_status_line(const ServerStatus& status) {
    if (!status.installed) {
        return "Not installed";
    }
    std::string line = status.state + kDash + "port " + std::to_string(status.port);
    if (status.clients) {
        line += kDash + std::to_string(*status.clients) + " connected";
    }
    if (status.restoring) {
        line += std::string(kDash) + "restoring a backup";
    }
    // The cut needs a colon followed by a blank, so the one in "14:32" does not count. Without a
    // match, find gives npos and the whole text stays.
    if (!status.protection.empty()) {
        // The card's line up to its reasons: "Protected up to 14:32".
        line += kDash + status.protection.substr(0, status.protection.find(": "));
    }
    return line;
}

std::string tray_icon_form(const ServerStatus& status) {
    if (!status.installed) {
        return "stopped";
    }
    // The program is known to be installed here, so this state means the service itself has
    // vanished.
    bool service_gone = status.state == state_word(ServiceState::NotInstalled);
    if (status.start_problem || status.backup_error || service_gone ||
        !status.protection_problems.empty()) {
        return "problem";
    }
    return status.running ? "running" : "stopped";
}

void show_tray_state(Shell& shell, const ServerStatus& status) {
    shell.set_tray_text("line", tray_status_line(status));
    shell.set_tray_icon(tray_icon_form(status));
    // Once installed, exactly one of Start and Stop is offered; before that, neither is.
    shell.set_tray_enabled("start", status.installed && !status.running);
    shell.set_tray_enabled("stop", status.installed && status.running);
}

void handle_tray_choice(App& app, Shell& shell, TaskRuntime& runtime, const std::string& id) {
    if (id == "show") {
        shell.show_main_window();
    } else if (id == "start" || id == "stop") {
        bool start = id == "start";
        // The app and the shell are captured by reference and must outlive the task; start is
        // copied.
        runtime.spawn([&app, &shell, start] {
            Status result = start ? start_installed_server(app) : stop_service(app.tools);
            if (!result) {
                log_warn("the tray could not change the service: " + result.error());
            } else {
                log_info(start ? "the tray started the server" : "the tray stopped the server");
            }
            // A null payload means success; otherwise the page gets the error's text.
            shell.emit("server-changed", result ? Json() : Json(result.error()));
        });
    } else if (id == "folder") {
        runtime.spawn([&app, &shell] { open_data_folder(app, shell); });
    } else if (id == "port") {
        shell.show_main_window();
        shell.emit("focus-port", Json());
    } else if (id == "quit") {
        shell.quit(0);
    }
}

} // namespace tarvik
