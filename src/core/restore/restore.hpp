// Restoring a dump: the dumps on offer, the restore into a new database that is swapped in
// for "pos" once it has fully succeeded, and the databases a restore replaced.
// What it does, at length: docs/restore.md.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "core/common/environment.hpp"
#include "core/common/maintenance_lock.hpp"

namespace tarvik {

inline constexpr std::string_view kRestoreRunning =
    "A restore is already running. Wait until it has finished.";
// The database a restore is made in before it is swapped in.
inline constexpr std::string_view kRestoringDatabase = "pos_restoring";

enum class DumpPlace { Local, Far };

struct DumpChoice {
    DumpPlace place = DumpPlace::Local;
    std::string name; // "pos-YYYYMMDDTHHMMSSZ.dump"
    std::chrono::sys_seconds stamp{};
    std::uintmax_t size = 0;
    std::filesystem::path path;
    bool future = false; // stamped after the time of the listing
};

// The dumps of both folders (the far one when chosen), newest first; a dump in both
// folders is offered twice. Only files that count as dumps are offered. Dumps stamped after
// `now` (a clock that was ahead, or a file named by hand) come last, apart from the others:
// never at the top, where the newest real backup belongs.
std::vector<DumpChoice>
restorable_dumps(const std::filesystem::path& local_folder,
                 const std::optional<std::filesystem::path>& far_folder,
                 std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// [{"folder": "local"|"far", "name", "date": local time, "size": bytes, "future": bool}, ...]
Json dump_choices_json(const std::vector<DumpChoice>& dumps);
// The dump the page picked, looked up in the program's own listing: the page names a folder
// ("local" or "far") and a file name, never a path.
Result<DumpChoice> find_dump_choice(const std::vector<DumpChoice>& dumps, std::string_view folder,
                                    std::string_view name);

// "pos_replaced_YYYYMMDD_HHMMSS" (UTC): the name a replaced database is kept under.
std::string kept_database_name(std::chrono::system_clock::time_point when);
// The UTC time in a kept database's name, when the name is exactly one.
std::optional<std::chrono::sys_seconds> kept_database_stamp(std::string_view name);
// The text as an SQL identifier in double quotes.
std::string sql_identifier(std::string_view name);

std::string_view restore_step_label(int step);
inline constexpr int kRestoreSteps = 3;
using RestoreReport = std::function<void(int step, const Status& outcome)>;

// pg_restore's jobs: one per core the machine has (at least one).
int restore_jobs();

// The server settings pg_restore's sessions run with (PGOPTIONS), for a faster restore of one
// session's share: commits that do not wait for their flush, and more memory for the index
// builds. What is restored is put in place only by the swap, whose own commit waits for its
// flush and so for everything written before it.
std::string restore_session_options();

struct RestoreInputs {
    std::filesystem::path pgsql_dir;
    std::string password;     // of the superuser "postgres"
    std::string pos_password; // of the tills' role, which pg_restore logs in as
    std::uint16_t port = 0;
    std::filesystem::path dump;
    std::chrono::system_clock::time_point when; // names the kept database
    // The server's data folder, whose drive must have room for the restore; none: not checked.
    std::filesystem::path data_dir;
    int jobs = restore_jobs();
};

// Step 1 makes the new database, step 2 restores the dump into it as the tills' role, step 3
// disconnects the tills and swaps the new database in for "pos", keeping the old one under
// kept_database_name. Whatever fails, "pos" is left as it was and the new database is
// dropped. A missing tills' role is made again with `pos_password` first; a missing "pos"
// is simply brought back. On success: the kept database's name, empty when there was no
// "pos" to keep.
Result<std::string> restore_database(ToolRunner& tools, const RestoreInputs& inputs,
                                     const RestoreReport& report);

// The page's restore: `confirm` must be the database's name; the dump is looked up in the
// program's listing. Waits for a running backup; a second restore is refused.
Result<std::string> run_restore(Environment& env, MaintenanceLock& maintenance,
                                std::string_view folder, std::string_view name,
                                std::string_view confirm, const RestoreReport& report);

struct KeptDatabase {
    std::string name;
    std::chrono::sys_seconds stamp{};
    std::optional<std::uint64_t> size; // bytes, as the server reports them
};
// The databases restores replaced, newest first.
Result<std::vector<KeptDatabase>> kept_databases(Environment& env);
// [{"name", "date": local time, "size": bytes or null}, ...]
Json kept_databases_json(const std::vector<KeptDatabase>& kept);
// At start-up, with the server running: drops the database a restore that never finished
// (the program or the machine stopped during it) left behind; a failure costs a warning.
// false only while a restore runs (it is tried again on a later pass), else true.
bool drop_restore_leftover(Environment& env, MaintenanceLock& maintenance);
// Drops a kept database; only a name that is one of kept_databases.
Status drop_kept_database(Environment& env, std::string_view name);

} // namespace tarvik
