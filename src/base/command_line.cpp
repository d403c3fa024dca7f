#include "base/command_line.hpp"

namespace tarvik {

std::string quote_windows_argument(std::string_view arg) {
    bool quote = arg.empty() || arg.find_first_of(" \t") != std::string_view::npos;
    std::string out;
    if (quote) {
        out += '"';
    }
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // Every backslash before a quote is doubled, and the quote takes one more.
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out += c;
    }
    // Backslashes before the closing quote are doubled so they stay backslashes.
    out.append(quote ? backslashes * 2 : backslashes, '\\');
    if (quote) {
        out += '"';
    }
    return out;
}

std::string windows_command_line(std::string_view program, const std::vector<std::string>& args) {
    std::string line;
    line.reserve(program.size() + 2);
    line += '"';
    line += program;
    line += '"';
    for (const auto& a : args) {
        line += ' ';
        line += quote_windows_argument(a);
    }
    return line;
}

} // namespace tarvik
