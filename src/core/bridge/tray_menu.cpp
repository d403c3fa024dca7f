#include "core/bridge/tray_menu.hpp"

#include "core/bridge/commands.hpp"
#include "core/common/log.hpp"
#include "core/program/tray_look.hpp"
#include "core/server/service.hpp"
#include "core/server/start_problems.hpp"

namespace tarvik {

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

void handle_tray_choice(App& app, Shell& shell, TaskRuntime& runtime, const std::string& id) {
    if (id == "show") {
        shell.show_main_window();
    } else if (id == "start" || id == "stop") {
        bool start = id == "start";
        runtime.spawn([&app, &shell, start] {
            Status result = start ? start_installed_server(app)
                                  : stop_server_between_runs(app.tools, app.maintenance);
            if (!result) {
                log_warn("the tray could not change the service: " + result.error());
            } else {
                log_info(start ? "the tray started the server" : "the tray stopped the server");
            }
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
