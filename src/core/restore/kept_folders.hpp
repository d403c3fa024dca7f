// The data folders a restore to a moment kept aside ("<data folder>.replaced-<UTC stamp>",
// beside the data folder): listed with their size and date, and deleted only when the owner
// removes one from the restore dialog.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace tarvik {

struct KeptFolder {
    std::string name;
    std::filesystem::path path;
    std::chrono::sys_seconds stamp{};
    std::uintmax_t size = 0;
};

// The stamp in a kept folder's name, when it is exactly one for this data folder.
std::optional<std::chrono::sys_seconds> kept_folder_stamp(const std::filesystem::path& data_dir,
                                                          std::string_view name);
// Newest first.
std::vector<KeptFolder> kept_folders(const std::filesystem::path& data_dir);
// [{"name", "date": local time, "size": bytes}, ...]
Json kept_folders_json(const std::vector<KeptFolder>& kept);
// Deletes one of kept_folders, named by the page; nothing else.
Status remove_kept_folder(const std::filesystem::path& data_dir, std::string_view name);

} // namespace tarvik
