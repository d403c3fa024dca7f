/*
 * Finds the chosen id among the tray's items and runs that item's own work or the page's command
 * behind it; an unknown id does nothing.
 */
#include "core/bridge/tray_menu.hpp"

#include "core/bridge/commands.hpp"
#include "core/program/tray_look.hpp"

namespace tarvik {

void handle_tray_choice(App& app, Shell& shell, TaskRuntime& runtime, const std::string& id) {
    for (const auto& item : tray_items()) {
        if (item.entry.separator || item.entry.id != id) {
            continue;
        }
        switch (item.does) {
        case TrayDoes::Nothing:
            return;
        case TrayDoes::Own:
            item.work(shell);
            return;
        case TrayDoes::Command: {
            // Copied for the reply, which can come on a worker after this function has returned;
            // `shell` is only referenced there.
            auto ended = item.ended;
            Commands commands(app, shell, runtime);
            (void)commands.run_for_tray(id, [ended, &shell](Result<Json> result) {
                if (ended) {
                    ended(shell, result);
                }
            });
            return;
        }
        }
    }
}

} // namespace tarvik
