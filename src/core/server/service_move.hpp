// A program that was moved or updated (a newer version unzipped into another folder) puts the
// database service on its own pgsql folder: the service manager keeps running the pg_ctl it
// was registered with until it is told otherwise, and at nothing once that folder is deleted.
// What it does, at length: docs/server.md.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "core/common/environment.hpp"
#include "core/common/maintenance_lock.hpp"
#include "core/common/tool_runner.hpp"
#include "core/server/service.hpp"

namespace tarvik {

// The service's registered command (sc qc's BINARY_PATH_NAME), as pg_ctl register writes it:
// "PGSQL\bin\pg_ctl.exe" runservice -N "NAME" -D "DATA" -w [-o "OPTIONS"].
struct ServiceCommand {
    std::filesystem::path program; // the pg_ctl the service runs
    std::string data_dir;          // its -D, empty when not given
    std::string options;           // its -o, empty when not given
    bool operator==(const ServiceCommand&) const = default;
};

// The command in a BINARY_PATH_NAME value: its first word (quoted or not) and the quoted or
// bare values of -D and -o; nothing when it has no program.
std::optional<ServiceCommand> parse_service_command(std::string_view command);
// The command in what "sc qc" printed; nothing when there is no BINARY_PATH_NAME line.
std::optional<ServiceCommand> parse_sc_qc(std::string_view out);
// The command line pg_ctl register writes for the pgsql folder and the data folder.
std::string service_command_line(const std::filesystem::path& pgsql_dir, const ServiceCommand& as);
// "sc config" of the service onto that command line, started automatically as LocalSystem (no
// account, as the install's pg_ctl register leaves it; that account takes an empty password).
std::vector<std::string> service_config_args(const std::filesystem::path& pgsql_dir,
                                             const ServiceCommand& as);

// The file in the application folder that says a moved service still runs its old binaries:
// the old pg_ctl and the start stamp of the server that ran then (postmaster.pid's third line).
std::filesystem::path service_move_mark_path(const std::filesystem::path& app_folder);

// Restarts, between runs, a server that still runs the binaries its service was moved away
// from (the mark above): at the backup hour, when the tills are off. A server that was
// restarted since (Stop and Start, a reboot), or is stopped, needs none; the mark goes then
// too. Failure: the restart's own words, or that a run holds the lock.
Status restart_moved_service(Environment& env, MaintenanceLock& maintenance);

// Who may change the pgsql folder (refuse_replaceable_service_files); tests hand in their own.
using PgsqlCheck = std::function<Status(const std::filesystem::path& pgsql_dir)>;

// The status passes' side: compares the service's registration with this program's pgsql
// folder at the first pass and whenever the service is found again, and moves it.
class ServiceMove {
  public:
    ServiceMove();
    explicit ServiceMove(PgsqlCheck check);

    // Asks for a new look at the next pass (the service came back, say).
    void look_again();

    // One status pass, with the state the pass read. While a look is due and no backup or
    // restore runs, "sc qc" is read; a service registered on another pg_ctl is registered
    // again on this program's (sc config, the same name, data folder and account) between
    // runs (on the settings' data folder; one registered on another data folder is left as it
    // is), and restarted at once when its old pg_ctl has gone, else left to the backup hour
    // (restart_moved_service) or the owner's Stop and Start. A backup or restore under way
    // keeps the look due for a later pass. It also drops the mark once the server has been
    // restarted some other way.
    void pass(Environment& env, MaintenanceLock& maintenance, ServiceState state);

    // What the card says of a move made by this run of the program (said once: a later start
    // finds nothing to move); nothing before one.
    std::optional<std::string> notice(const Environment& env) const;
    // Why the service was left on its old folder (this program's may be changed by others).
    std::optional<std::string> problem() const;

  private:
    void look(Environment& env, MaintenanceLock& maintenance);

    PgsqlCheck check_;
    mutable std::mutex mutex_;
    bool due_ = true;
    std::optional<std::string> moved_to_; // this run moved the service onto this folder
    bool restarted_ = false;              // ... and restarted it (or started it) at once
    std::optional<std::string> problem_;
};

} // namespace tarvik
