#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarvik::platform {

std::string desktop_exec_argument(const std::string& arg);
// The first argument of an Exec value as the desktop file holds it (its string escapes
// undone, then its quoting): what desktop_exec_argument wrote. Nothing when there is none.
std::optional<std::string> first_exec_argument(std::string_view value);
std::string autostart_entry_text(const std::filesystem::path& program);
std::filesystem::path autostart_entry_path();

} // namespace tarvik::platform
