// Plain answers to why the database server does not run: a port another program holds, a
// lock file left behind by a power cut, a running server outside the service, a data folder
// the server's account may not write, and the last lines of the server's own log.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/local_time.hpp"
#include "base/result.hpp"
#include "core/common/environment.hpp"
#include "core/common/tool_runner.hpp"
#include "core/server/service.hpp"

namespace tarvik {

// "Port 7432 is already in use by another program (postgres, process 1234). ..." or nothing
// when a server could listen on the port.
std::optional<std::string> port_in_use_text(std::uint16_t port, const platform::PortUse& use);

// The data folder's "postmaster.pid" and the process it names.
struct LockFileLook {
    enum class Kind {
        None,  // no lock file, or none that names a process
        Stale, // left behind: the process it names is gone or is no database server
        Live,  // a database server runs under the process it names
    };
    Kind kind = Kind::None;
    std::filesystem::path file;
    std::uint32_t pid = 0;
    bool process_exists = false;
    std::optional<std::string> program; // of the process that has the id now
    std::string content;                // as read
};
LockFileLook look_at_lock_file(const std::filesystem::path& data_dir);

// What the page says about a stale or live lock file; empty for none.
std::string lock_file_text(const LockFileLook& look);

// Moves a stale lock file aside, to "postmaster.pid.stale", after looking again: a lock file
// that names a running server, or that changed since, is never touched.
Status set_aside_stale_lock_file(const std::filesystem::path& data_dir);

// The folders of the data folder (itself first) that the server's account may not write.
std::vector<std::filesystem::path> unwritable_folders(const std::filesystem::path& data_dir);

// Up to `count` last lines of the newest file in the data folder's "log" folder, when it was
// written at or after `since`.
std::vector<std::string> server_log_tail(const std::filesystem::path& data_dir,
                                         std::chrono::system_clock::time_point since,
                                         std::size_t count = 10);

// What is wrong with the data folder itself, as far as can be seen without the server: gone,
// emptied, or without the files every cluster has. Only what was seen for certain: a folder
// this account may not look into is not judged.
enum class DataFolderProblem { None, Missing, Empty, NoVersion, NoGlobal };
DataFolderProblem look_at_data_folder(const std::filesystem::path& data_dir);

// The owner's sentence for the problem (empty for None), and the tray's few words for it.
std::string data_folder_text(DataFolderProblem problem, const std::filesystem::path& data_dir);
std::string data_folder_short(DataFolderProblem problem);
// The sentence when this machine's backups went with the data folder (the disk died) and the
// backup folder alone holds what a restore needs: the moment it brings back, its time alone
// when it is today's (`today`), else with its date.
std::string lost_disk_text(const LocalTime& up_to, bool today);

// What "pg_ctl status" says of the data folder, for the Details behind the sentence above.
// Asked once for each folder and problem, not on every status pass.
std::string data_folder_words(ToolRunner& tools, const std::filesystem::path& pgsql_dir,
                              const std::filesystem::path& data_dir, DataFolderProblem problem);

// Everything above that applies after a failed start, one answer per paragraph; empty when
// nothing was found.
std::string start_failure_details(ToolRunner& tools, const std::filesystem::path& data_dir,
                                  std::uint16_t port, std::chrono::system_clock::time_point since);

// start_service; when the service does not start, the failure carries the answers above and
// is written to the program's log.
Status start_service_explained(ToolRunner& tools, const std::filesystem::path& data_dir,
                               std::uint16_t port, ServiceTiming timing = {});

// start_service_explained for the installed server (start_service when not installed).
Status start_installed_server(Environment& env);

// The safe way out of a stale lock file: only while the service is stopped, the lock file is
// moved aside (set_aside_stale_lock_file) and the service is started.
Status clear_stale_lock(Environment& env);

} // namespace tarvik
