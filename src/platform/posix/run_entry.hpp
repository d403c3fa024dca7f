/*
 * Declares the helpers that compose an autostart desktop entry and choose its path.
 */
#pragma once

#include <filesystem>
#include <string>

namespace tarvik::platform {

std::string desktop_exec_argument(const std::string& arg);
std::string autostart_entry_text(const std::filesystem::path& program);
std::filesystem::path autostart_entry_path();

} // namespace tarvik::platform
