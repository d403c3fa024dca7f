// The Windows command-line convention that the C runtime and CommandLineToArgvW undo.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarvik {

// One argument, quoted when empty or holding a blank or tab; quotes and the backslashes
// before them escaped.
std::string quote_windows_argument(std::string_view arg);

// The program in double quotes, then each argument after one blank.
std::string windows_command_line(std::string_view program, const std::vector<std::string>& args);

} // namespace tarvik
