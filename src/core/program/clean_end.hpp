// Whether the program's last run ended by its Quit: a marker in the application folder,
// written at each start and removed at a clean Quit. A crash, a kill or a power cut leaves
// it behind.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace tarvik {

std::filesystem::path running_marker_path(const std::filesystem::path& app_folder);

// At start: the owner's sentence when the last run did not end by Quit (the marker was
// there; its start time named when it holds one), then the marker written for this run
// with `now`. Nothing when the last run ended cleanly or this is the first.
std::optional<std::string> mark_start(const std::filesystem::path& app_folder,
                                      std::chrono::system_clock::time_point now);

// At a clean Quit.
void mark_clean_end(const std::filesystem::path& app_folder);

} // namespace tarvik
