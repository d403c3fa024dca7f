#include "core/program/tray_look.hpp"

namespace tarvik {

namespace {

constexpr const char* kDash = " \xE2\x80\x94 "; // an em dash between blanks

std::string lower_first(std::string text) {
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    }
    return text;
}

} // namespace

std::string tray_status_line(const ServerStatus& status) {
    if (!status.installed) {
        return "Not installed";
    }
    std::string line = status.state + kDash + "port " + std::to_string(status.port);
    if (status.clients) {
        line += kDash + std::to_string(*status.clients) + " connected";
    }
    // The backups' freshness, shortest first: late backups, else a far copy behind.
    if (status.backup_late) {
        line += kDash + lower_first(*status.backup_late);
    } else if (status.far_behind) {
        line += std::string(kDash) + "backup folder behind";
    }
    if (status.restoring) {
        line += std::string(kDash) + "restoring a backup";
    }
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
    bool service_gone = status.state == state_word(ServiceState::NotInstalled);
    if (status.start_problem || status.backup_error || status.backup_late || status.far_behind ||
        service_gone || !status.protection_problems.empty()) {
        return "problem";
    }
    return status.running ? "running" : "stopped";
}

void show_tray_state(Shell& shell, const ServerStatus& status) {
    shell.set_tray_text("line", tray_status_line(status));
    shell.set_tray_icon(tray_icon_form(status));
    shell.set_tray_enabled("start", status.installed && !status.running);
    shell.set_tray_enabled("stop", status.installed && status.running);
}

} // namespace tarvik
