/*
 * Holds the tray's menu as one table and turns a ServerStatus into what the tray shows.
 * tray_menu_entries gives the entries from which the menu is built; show_tray_state later
 * addresses those same entries by id to set the line and what is offered, and sets the icon as
 * well. The line and the icon's form follow from the status passed in alone, so a repeated call
 * does no harm.
 */
#include "core/program/tray_look.hpp"

#include "core/common/log.hpp"
#include "core/server/service.hpp"

namespace tarvik {

namespace {

// The tray's own word on a start or stop: in the log, and to the page, which shows a
// failure.
void server_changed(Shell& shell, const Result<Json>& result, const char* done) {
    if (!result) {
        log_warn("the tray could not change the service: " + result.error());
    } else {
        log_info(done);
    }
    // The words alone, or with the owner's sentence beside them when the failure has one.
    Json payload;
    if (!result && result.failure().plain.empty()) {
        payload = Json(result.error());
    } else if (!result) {
        payload = Json::object({{"error", result.error()}, {"plain", result.failure().plain}});
    }
    // Sent after a success too, with the payload still empty, so the page learns of the change and
    // not only of a failure.
    shell.emit("server-changed", payload);
}

} // namespace

// The menu, top to bottom.
const std::vector<TrayItem>& tray_items() {
    // Built once, on the first call, so references to its items stay valid. The id "line" is also
    // written out in show_tray_state and StatusBoard::show_follow and must match there. The
    // lambdas capture nothing, because TrayItem holds plain function pointers.
    static const std::vector<TrayItem> items = {
        {.entry = {"line", "Reading the server...", false, false}},
        {.entry = {"", "", false, true}},
        {.entry = {"show", "Status", true, false},
         .does = TrayDoes::Own,
         .work = [](Shell& shell) { shell.show_main_window(); }},
        {.entry = {"start", "Start", true, false},
         .does = TrayDoes::Command,
         .ended =
             [](Shell& shell, const Result<Json>& result) {
                 server_changed(shell, result, "the tray started the server");
             },
         .offered = [](const ServerStatus& s) { return s.installed && !s.running; }},
        {.entry = {"stop", "Stop", true, false},
         .does = TrayDoes::Command,
         .ended =
             [](Shell& shell, const Result<Json>& result) {
                 server_changed(shell, result, "the tray stopped the server");
             },
         .offered = [](const ServerStatus& s) { return s.installed && s.running; }},
        {.entry = {"folder", "Open folder", true, false}, .does = TrayDoes::Command},
        {.entry = {"port", "Change port...", true, false},
         .does = TrayDoes::Own,
         .work =
             [](Shell& shell) {
                 // The window is asked for first, so that the owner has the page in view for what
                 // the event starts.
                 shell.show_main_window();
                 shell.emit("focus-port", Json());
             }},
        {.entry = {"", "", false, true}},
        // Asks first in the window, which says what stops; its "Quit" ends the program.
        {.entry = {"quit", "Quit tray", true, false},
         .does = TrayDoes::Own,
         .work =
             [](Shell& shell) {
                 shell.show_main_window();
                 shell.emit("ask-quit", Json());
             }},
    };
    return items;
}

std::vector<TrayEntry> tray_menu_entries() {
    std::vector<TrayEntry> entries;
    for (const auto& item : tray_items()) {
        entries.push_back(item.entry);
    }
    return entries;
}

namespace {

constexpr const char* kDash = " \xE2\x80\x94 "; // an em dash between blanks

// Lets a sentence read on after a dash: "No checked backup" becomes "no checked backup". Only A to
// Z is changed; an empty text or another first character comes back as it was.
std::string lower_first(std::string text) {
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    }
    return text;
}

} // namespace

// For the state "Running" on port 7432 with 3 clients, the parts are the state, "port 7432", "3
// connected" and then the protection line, with kDash between them. A part that has nothing to say
// is left out together with its dash.
std::string tray_status_line(const ServerStatus& status) {
    if (!status.installed) {
        return "Not installed";
    }
    std::string line = status.state + kDash + "port " + std::to_string(status.port);
    if (status.data_problem) {
        line += kDash + status.data_problem_short;
    }
    if (status.clients) {
        line += kDash + std::to_string(*status.clients) + " connected";
    }
    // The backups' freshness, shortest first: late backups, else a far copy behind.
    if (status.backup_late) {
        line += kDash + lower_first(*status.backup_late);
    } else if (status.far_behind) {
        // The std::string is needed: kDash and the literal are both char pointers, which cannot be
        // added.
        line += std::string(kDash) + "backup folder behind";
    }
    if (status.restoring) {
        line += std::string(kDash) + "restoring a backup";
    }
    // The cut is at a colon followed by a blank, so the colon in 14:32 does not end the text.
    // Without such a pair, find gives npos and substr keeps the whole line.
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
    // `installed` only says that there are settings; the service itself may still be gone. The
    // state is held as a word, so it is compared with the output of state_word, which also filled
    // it.
    bool service_gone = status.state == state_word(ServiceState::NotInstalled);
    if (status.start_problem || status.data_problem || status.backup_error || status.backup_late ||
        status.far_behind || service_gone || !status.protection_problems.empty()) {
        return "problem";
    }
    // Reached only when no problem was found, so a running server with late backups shows
    // "problem" and not "running".
    return status.running ? "running" : "stopped";
}

void show_tray_state(Shell& shell, const ServerStatus& status) {
    shell.set_tray_text("line", tray_status_line(status));
    shell.set_tray_icon(tray_icon_form(status));
    for (const auto& item : tray_items()) {
        // Entries without a test keep what the table gave them: the status line stays greyed out,
        // and "show" and "quit" stay on offer in every state.
        if (item.offered) {
            shell.set_tray_enabled(item.entry.id, item.offered(status));
        }
    }
}

} // namespace tarvik
