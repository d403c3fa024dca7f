// App: the state shared by the page's commands, the tray and the background threads.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "core/client_count_session.hpp"
#include "core/service_watch.hpp"
#include "core/settings.hpp"
#include "core/tool_runner.hpp"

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

    // Each of the four below has its own lock. When two are held at once,
    // last_backup_error's is taken first; the settings lock is never held together with
    // any of the backup locks. The settings lock is only ever held to copy or change the
    // record, never while a tool runs, so a status or the data folder is always at hand.
    std::mutex settings_mutex;
    std::optional<Settings> settings; // empty = not installed

    // Held for the whole of a change that saves the settings (a port change, a new backup
    // folder), so two changes never interleave and neither saves over the other. Taken
    // before the settings lock when both are held.
    std::mutex settings_change_mutex;

    std::mutex last_backup_error_mutex;
    std::optional<std::string> last_backup_error;

    std::mutex last_backup_failure_mutex;
    std::optional<std::chrono::steady_clock::time_point> last_backup_failure;

    std::mutex backup_running_mutex;
    bool backup_running = false;

    // Held for the whole of a backup run or a restore, so neither runs while the other does:
    // a backup asked for during a restore waits for it, and the other way round.
    std::mutex maintenance_mutex;
    // Set while a restore runs (a second one is refused; the tray's line says so).
    std::atomic<bool> restore_running{false};

    // The psql session the status passes count the clients through, and what the service
    // manager said last; each has its own lock.
    ClientCountSession client_count;
    ServiceWatch service_watch;

    // A copy of the settings, taken under the lock and released at once.
    std::optional<Settings> copy_settings() {
        std::lock_guard lock(settings_mutex);
        return settings;
    }
    // The same once no change of the settings is under way: waits for a port change to end.
    std::optional<Settings> copy_settled_settings() {
        std::lock_guard change(settings_change_mutex);
        return copy_settings();
    }
    std::optional<std::string> copy_last_backup_error() {
        std::lock_guard lock(last_backup_error_mutex);
        return last_backup_error;
    }
};

inline constexpr std::string_view kNotInstalled = "the server is not installed yet";

} // namespace tarvik
