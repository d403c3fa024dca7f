// The start-up entry on desktops that follow the XDG autostart convention.
#include "platform/posix/run_entry.hpp"

#include <system_error>

#include "platform/platform.hpp"

namespace tarvik::platform {

std::string desktop_exec_argument(const std::string& arg) {
    // Quoted argument of an Exec key: `"`, `` ` ``, `$` and `\` take a backslash inside the
    // quotes, and the desktop file's own string escaping doubles every backslash again.
    std::string quoted = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$') {
            quoted += "\\\\";
            quoted += c;
        } else if (c == '\\') {
            quoted += "\\\\\\\\";
        } else if (c == '%') {
            quoted += "%%";
        } else if (c == '\n') {
            quoted += "\\n";
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

std::string autostart_entry_text(const fs::path& program) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Tarvik DB Server\n"
           "Comment=Keeps the shop's database server running and backed up\n"
           "Exec=" +
           desktop_exec_argument(program.string()) +
           " --tray\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

fs::path autostart_entry_path() {
    fs::path config;
    if (auto xdg = get_env("XDG_CONFIG_HOME"); xdg && !xdg->empty()) {
        config = *xdg;
    } else if (auto home = get_env("HOME"); home && !home->empty()) {
        config = fs::path(*home) / ".config";
    } else {
        config = "/root/.config";
    }
    return config / "autostart" / "tarvik-dbserver.desktop";
}

Status write_run_entry(const fs::path& program) {
    fs::path entry = autostart_entry_path();
    std::error_code ec;
    fs::create_directories(entry.parent_path(), ec);
    if (ec) {
        return fail(error_text(ec));
    }
    return write_file(entry, autostart_entry_text(program));
}

} // namespace tarvik::platform
