// App: the state shared by the page's commands, the tray and the background threads.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/backup/backups.hpp"
#include "core/backup/far_folder_watch.hpp"
#include "core/common/settings.hpp"
#include "core/common/shared_settings.hpp"
#include "core/common/tool_runner.hpp"
#include "core/protection/archive_check.hpp"
#include "core/protection/protection.hpp"
#include "core/protection/start_switch.hpp"
#include "core/protection/wal_stream.hpp"
#include "core/restore/restores.hpp"
#include "core/server/client_count_session.hpp"
#include "core/server/service_watch.hpp"

namespace tarvik {

inline constexpr std::string_view kProductName = "Tarvik DB Server";
inline constexpr std::string_view kProductVersion = "0.1.2";

struct App {
    App(std::filesystem::path pgsql, std::filesystem::path settings_file,
        std::filesystem::path program_data_folder, std::optional<Settings> loaded,
        ToolRunner& runner = system_tools())
        : pgsql_dir(std::move(pgsql)), settings_path(std::move(settings_file)),
          program_data(std::move(program_data_folder)), tools(runner), settings(std::move(loaded)) {
    }

    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Fixed for the life of the process.
    const std::filesystem::path pgsql_dir;
    const std::filesystem::path settings_path;
    const std::filesystem::path program_data; // without "Tarvik"
    ToolRunner& tools;

    // The capabilities the commands, the tray and the background threads share; each keeps
    // its own state under its own lock.
    SharedSettings settings;
    Backups backups;
    ArchiveCheck archive_check; // the daily gap check of the WAL archive
    Restores restores;
    // The psql session the status passes count the clients through, and what the service
    // manager said last.
    ClientCountSession client_count;
    ServiceWatch service_watch;
    // Continuous protection: the far copy of the archive and what the card says of it.
    Protection protection;
    // The WAL switch a minute after each server start (the status passes' thread only).
    StartSwitch start_switch;
    // What the far folder holds, read for the status pass on a thread of its own.
    FarFolderWatch far_folder_watch;
    // The stream of the server's WAL into the far folder while the program runs.
    WalStream wal_stream;

    // The time the status judges the backups' freshness by; tests move it.
    std::function<std::chrono::system_clock::time_point()> wall_clock = [] {
        return std::chrono::system_clock::now();
    };

    std::optional<Settings> copy_settings() const { return settings.copy(); }
    std::optional<Settings> copy_settled_settings() { return settings.copy_settled(); }
};

inline constexpr std::string_view kNotInstalled = "the server is not installed yet";

} // namespace tarvik
