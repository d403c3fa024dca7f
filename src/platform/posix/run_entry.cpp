// The start-up entry on desktops that follow the XDG autostart convention.
#include "platform/posix/run_entry.hpp"

#include <fstream>
#include <system_error>

#include "platform/platform.hpp"

namespace tarvik::platform {

// Must stay the inverse of first_exec_argument, which undoes the two layers in the opposite order.
// The name a"b is written as "a\\"b": the string escapes turn the two backslashes into one, and
// the quoting then takes that one off the inner quote.
std::string desktop_exec_argument(const std::string& arg) {
    // Quoted argument of an Exec key: `"`, `` ` ``, `$` and `\` take a backslash inside the
    // quotes, and the desktop file's own string escaping doubles every backslash again.
    std::string quoted = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$') {
            quoted += "\\\\";
            quoted += c;
        } else if (c == '\\') {
            // Four for one: the string escapes halve them to two, and the quoting halves those to
            // one.
            quoted += "\\\\\\\\";
        } else if (c == '%') {
            // A single percent sign would start a field code such as %f in an Exec key.
            quoted += "%%";
        } else if (c == '\n') {
            quoted += "\\n";
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

// Works in three passes: string escapes, quoting, then percent signs. Merging them would misread a
// backslash that one layer produces for the next. A blank value or an unclosed quote gives
// nothing, while an empty pair of quotes gives an empty string.
std::optional<std::string> first_exec_argument(std::string_view value) {
    // The desktop file's string escapes first.
    std::string text;
    for (std::size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        // A lone backslash at the very end has no partner and is kept as it is.
        if (c == '\\' && i + 1 < value.size()) {
            char next = value[++i];
            switch (next) {
            case 's':
                text += ' ';
                break;
            case 'n':
                text += '\n';
                break;
            case 't':
                text += '\t';
                break;
            case 'r':
                text += '\r';
                break;
            case '\\':
                text += '\\';
                break;
            // An unknown escape keeps its backslash, so a quote written with a single backslash
            // still reaches the quoting pass as escaped.
            default:
                text += c;
                text += next;
            }
        } else {
            text += c;
        }
    }
    // Then the Exec key's own quoting, and "%%" for a percent sign.
    std::string arg;
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ') {
        ++i;
    }
    if (i == text.size()) {
        return std::nullopt;
    }
    if (text[i] == '"') {
        for (++i;; ++i) {
            if (i == text.size()) {
                return std::nullopt; // never closed
            }
            if (text[i] == '"') {
                break;
            }
            // The character after a backslash is taken literally, so an escaped quote does not end
            // the argument.
            if (text[i] == '\\' && i + 1 < text.size()) {
                ++i;
            }
            arg += text[i];
        }
    } else {
        // Without quotes the argument ends at the first space, and backslashes in it are ordinary
        // characters.
        for (; i < text.size() && text[i] != ' '; ++i) {
            arg += text[i];
        }
    }
    std::string program;
    // Copies one sign of each pair and skips the other: 50%%x becomes 50%x. A single percent sign
    // stays.
    for (std::size_t k = 0; k < arg.size(); ++k) {
        program += arg[k];
        if (arg[k] == '%' && k + 1 < arg.size() && arg[k + 1] == '%') {
            ++k;
        }
    }
    return program;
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
           "X-GNOME-Autostart-enabled=true\n"
           // Started again after a crash, as the Windows task's restart settings say.
           "X-GNOME-AutoRestart=true\n"
           "X-Tarvik-Restart-Interval=" +
           std::to_string(std::chrono::seconds(kRestartAfterCrash).count()) +
           "\n"
           "X-Tarvik-Restart-Count=" +
           std::to_string(kRestartsAfterCrash) + "\n";
}

// A variable that is set but empty counts as unset, so it cannot turn the result into a relative
// path.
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

// Has three good answers: no value when there is no entry, an empty path when the entry names no
// readable program, else the program. Callers must tell the first two apart.
Result<std::optional<fs::path>> run_entry_program() {
    const fs::path entry = autostart_entry_path();
    std::error_code ec;
    // A missing file leaves ec clear; it is set when the look itself failed, for instance for lack
    // of permission.
    if (!fs::exists(entry, ec)) {
        if (ec) {
            return fail(error_text(ec));
        }
        return std::optional<fs::path>();
    }
    std::ifstream in(entry, std::ios::binary);
    if (!in) {
        return fail(last_error_text());
    }
    std::string line;
    // The first Exec line decides, even when no program can be read from it.
    while (std::getline(in, line)) {
        if (line.rfind("Exec=", 0) == 0) {
            if (auto program = first_exec_argument(std::string_view(line).substr(5))) {
                return std::optional<fs::path>(fs::path(*program));
            }
            break;
        }
    }
    return std::optional<fs::path>(fs::path());
}

// Removing an entry that is not there succeeds, since fs::remove sets no error for it.
Status remove_run_entry() {
    std::error_code ec;
    fs::remove(autostart_entry_path(), ec);
    if (ec) {
        return fail(error_text(ec));
    }
    return {};
}

} // namespace tarvik::platform
