// What every capability may need of the program's surroundings: the tools it runs, the
// folders fixed for the life of the process and the settings the program shares. The
// capabilities themselves (backups, protection, the restores) are not in it: a function that
// needs one of them is handed it.
#pragma once

#include <filesystem>
#include <optional>

#include "core/common/settings.hpp"
#include "core/common/shared_settings.hpp"
#include "core/common/tool_runner.hpp"

namespace tarvik {

inline constexpr std::string_view kNotInstalled = "the server is not installed yet";

struct Environment {
    Environment(std::filesystem::path pgsql, std::filesystem::path settings_file,
                std::filesystem::path program_data_folder, std::optional<Settings> loaded,
                ToolRunner& runner = system_tools())
        : pgsql_dir(std::move(pgsql)), settings_path(std::move(settings_file)),
          program_data(std::move(program_data_folder)), tools(runner), settings(std::move(loaded)) {
    }

    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;

    // Fixed for the life of the process.
    const std::filesystem::path pgsql_dir;
    const std::filesystem::path settings_path;
    const std::filesystem::path program_data; // without "Tarvik"
    ToolRunner& tools;

    SharedSettings settings;

    // The application folder: the settings file's own, where the journals and marks live.
    std::filesystem::path app_folder() const { return settings_path.parent_path(); }

    std::optional<Settings> copy_settings() const { return settings.copy(); }
    std::optional<Settings> copy_settled_settings() { return settings.copy_settled(); }
};

} // namespace tarvik
