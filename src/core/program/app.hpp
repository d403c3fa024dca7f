// App: the state shared by the page's commands, the tray and the background threads.
// What it does, at length: docs/develop.md (the layers).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/backup/backup_needs.hpp"
#include "core/backup/backups.hpp"
#include "core/common/environment.hpp"
#include "core/common/maintenance_lock.hpp"
#include "core/folders/far_folder_watch.hpp"
#include "core/protection/archive_check.hpp"
#include "core/protection/protection.hpp"
#include "core/protection/start_switch.hpp"
#include "core/protection/wal_stream.hpp"
#include "core/server/client_count_session.hpp"
#include "core/server/service_move.hpp"
#include "core/server/service_watch.hpp"

namespace tarvik {

inline constexpr std::string_view kProductName = "Tarvik DB Server";
inline constexpr std::string_view kProductVersion = "0.1.2";

// The program's state: its surroundings and every capability, for the page's commands, the
// tray and the background threads. Below this folder nothing sees it: each function there is
// handed the environment and the capabilities it needs.
struct App : Environment {
    using Environment::Environment;

    // The capabilities the commands, the tray and the background threads share; each keeps
    // its own state under its own lock.
    MaintenanceLock maintenance; // backups, restores and the steps that stop the server
    Backups backups;
    ArchiveCheck archive_check; // the daily gap check of the WAL archive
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
    // The service put on this program's pgsql folder when it was registered on another one.
    ServiceMove service_move;
    // Why the program does not start at logon, for the card; set at start, before the status
    // thread runs.
    std::optional<std::string> logon_note;
    // The last run ended without Quit (a crash, or it was ended): said on the card.
    std::optional<std::string> unclean_end;

    // The time the status judges the backups' freshness by; tests move it.
    std::function<std::chrono::system_clock::time_point()> wall_clock = [] {
        return std::chrono::system_clock::now();
    };

    // What a backup run (and a restore to a moment, which ends with one) is handed.
    BackupNeeds backup_needs() { return {*this, maintenance, backups, archive_check}; }
};

} // namespace tarvik
