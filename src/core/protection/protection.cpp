/*
 * Keeps track of what a restore could reach, copies the archive to the far folder on a background
 * thread, and pauses archiving when it fails on a nearly full data disk. After a status pass,
 * after_pass starts the copier if none is running and then checks the failure clock. The copier
 * leaves its results in members guarded by mutex_, where look picks them up, so a look shows what
 * the last finished copy found. relook reuses the inputs the last look stored. The need for a new
 * base backup is a marker file in the application folder, so it outlasts a restart of the program.
 */
#include "core/protection/protection.hpp"

#include <system_error>

#include "base/clock_range.hpp"
#include "base/local_time.hpp"
#include "base/text.hpp"
#include "core/common/file_replace.hpp"
#include "core/common/log.hpp"
#include "core/folders/archive_names.hpp"
#include "core/folders/backup_folders.hpp"
#include "core/folders/far_copy_state.hpp"
#include "core/folders/far_ledger.hpp"
#include "core/protection/archive_folder.hpp"
#include "core/protection/failure_clock.hpp"
#include "core/protection/keeping.hpp"
#include "core/server/server_config.hpp"
#include "core/server/service.hpp"
#include "core/server/start_problems.hpp"
#include "platform/platform.hpp"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFreshBaseFile = "protection-needs-fresh-base";

// Available bytes over capacity: 8 GB of 100 GB gives 0.08. An unreadable disk, or one of capacity
// zero, which would be divided by, gives none, and watch_failures then leaves archiving on.
std::optional<double> free_share_of(const fs::path& path) {
    std::error_code ec;
    auto space = fs::space(path, ec);
    if (ec || space.capacity == 0) {
        return std::nullopt;
    }
    return static_cast<double>(space.available) / static_cast<double>(space.capacity);
}

// "14:32" today, else "Thu 17 Dec 2026 14:32".
std::string moment_text(std::chrono::system_clock::time_point when) {
    auto local = platform::to_local_time(when);
    auto today = platform::to_local_time(std::chrono::system_clock::now());
    if (!local) {
        return "an unknown time";
    }
    std::string full = format_local_time(*local);
    if (today && today->year == local->year && today->month == local->month &&
        today->day == local->day) {
        // Relies on the full text ending in the time: "Thu 17 Dec 2026 14:32" has 21 characters,
        // so the cut starts at 16 and leaves "14:32".
        return full.substr(full.size() - 5);
    }
    return full;
}

// When the oldest checked base backup of a local backup folder ended: its manifest is the
// last file pg_basebackup writes.
std::optional<std::chrono::system_clock::time_point>
oldest_base_backup_end(const fs::path& local_folder) {
    auto bases = list_base_backups(local_folder);
    // The list comes oldest first, so the first manifest with a readable time decides. A base
    // backup without one is skipped, and the answer moves on to a newer one: the reach is then
    // told too short, not too long.
    for (const auto& base : bases) {
        std::error_code ec;
        auto written = fs::last_write_time(local_folder / base.name / "backup_manifest", ec);
        if (ec) {
            continue;
        }
        if (auto when = file_time_seconds(written)) {
            return std::chrono::system_clock::time_point(*when);
        }
    }
    return std::nullopt;
}

Status tell_server_to_reload(ToolRunner& tools, const fs::path& pgsql_dir,
                             const Settings& settings) {
    return tool_outcome(tools.run(path_text(pg_tool_path(pgsql_dir, "pg_ctl.exe")),
                                  {"reload", "-D", settings.data_dir}, {}));
}

} // namespace

// The file's presence is the signal, its text is not read here. An error while looking counts as
// no need.
bool protection_needs_fresh_base(const fs::path& app_folder) {
    std::error_code ec;
    return fs::exists(app_folder / kFreshBaseFile, ec);
}

// A missing file is no error for remove, and a failed removal is ignored: the file then stays and
// the need still stands.
void clear_fresh_base_need(const fs::path& app_folder) {
    std::error_code ec;
    fs::remove(app_folder / kFreshBaseFile, ec);
}

Status ask_for_fresh_base(const fs::path& app_folder, std::string_view why) {
    return replace_file(app_folder / kFreshBaseFile, std::string(why) + "\n",
                        platform::FileAccess::Inherited);
}

// The archive folder comes before the configuration, so the server is not told to archive into a
// folder that could not be prepared. A marker that can't be written is only logged, as archiving
// itself can still start. The server is stopped and started, not reloaded, because PostgreSQL
// takes a change of archive_mode only at its start. A server that was not running is started too.
Status switch_protection_on(ToolRunner& tools, const Settings& settings,
                            const fs::path& app_folder) {
    const fs::path data = path_from_text(settings.data_dir);
    if (auto folder = prepare_archive_folder(tools, data); !folder) {
        return folder;
    }
    if (auto written = write_postgresql_conf(data, settings.port, Archiving::On); !written) {
        return written;
    }
    // The archive restores nothing before a base backup: the next pass makes one.
    if (auto asked = ask_for_fresh_base(app_folder, "protection was switched on"); !asked) {
        log_warn("a base backup could not be asked for: " + asked.error());
    }
    log_info("continuous protection switched on; the server restarts to take it");
    if (query_service_state(tools) == ServiceState::Running) {
        if (auto stopped = stop_service(tools); !stopped) {
            return fail("The server could not be restarted to switch protection on: " +
                        stopped.error());
        }
    }
    return start_service_explained(tools, data, settings.port);
}

Protection::Protection() : clock_([] { return Clock::now(); }), free_share_(free_share_of) {}

// The copier thread uses this object's members, and destroying a std::thread that is still
// joinable ends the program.
Protection::~Protection() {
    wait_for_copy();
}

ProtectionLook Protection::look(const Settings& settings, const fs::path& app_folder,
                                const std::optional<ArchiverReading>& archiver,
                                std::optional<Clock::time_point> streamed_up_to,
                                ProtectedMoment* reached) {
    const fs::path data = path_from_text(settings.data_dir);
    ProtectionInputs in;
    in.archiving = archiving_in_conf(data);
    in.archiver = archiver;
    in.streamed_up_to = streamed_up_to;
    in.local_newest = newest_segment_time(local_archive_folder(data));
    in.local_base_end = oldest_base_backup_end(local_backup_folder(data));
    in.first_base_asked = protection_needs_fresh_base(app_folder);
    in.now = clock_();
    if (!settings.backup_dir.empty()) {
        in.far_folder_chosen = true;
        std::lock_guard lock(mutex_);
        // After the owner picks another backup folder, the members still hold the old one's times
        // until a copy has read the new one. Until then the far values stay empty.
        if (far_newest_of_ == archive_folder(path_from_text(settings.backup_dir))) {
            in.far_newest = far_newest_;
            in.far_base_end = far_base_end_;
        }
    }
    if (archiver && archiver->failing() && archiver->last_failed_time) {
        auto lines =
            server_log_tail(data, *archiver->last_failed_time - std::chrono::seconds(5), 60);
        in.server_words = archiving_failure_words(lines);
    }
    {
        // Taken only now, so the copier can publish its results while the configuration, the
        // folders and the server's log are read above.
        std::lock_guard lock(mutex_);
        in.far_error = far_error_;
        last_inputs_ = in;
    }
    if (reached != nullptr) {
        *reached = protected_moment(in);
    }
    return look_at_protection(in, moment_text);
}

std::optional<ProtectionLook> Protection::relook(Clock::time_point streamed_up_to,
                                                 ProtectedMoment* reached) {
    ProtectionInputs in;
    {
        std::lock_guard lock(mutex_);
        if (!last_inputs_) {
            return std::nullopt;
        }
        in = *last_inputs_;
        // A copy may have failed or recovered since the last look, so its error is read anew. The
        // other inputs, `now` among them, stay as the last look had them.
        in.far_error = far_error_;
    }
    in.streamed_up_to = streamed_up_to;
    if (reached != nullptr) {
        *reached = protected_moment(in);
    }
    return look_at_protection(in, moment_text);
}

void Protection::after_pass(ToolRunner& tools, const fs::path& pgsql_dir,
                            const fs::path& app_folder, const Settings& settings, bool running,
                            const std::optional<ArchiverReading>& archiver) {
    const fs::path data = path_from_text(settings.data_dir);
    if (!settings.backup_dir.empty()) {
        LedgerRebuildInputs rebuild;
        rebuild.pg_verifybackup = pg_tool_path(pgsql_dir, "pg_verifybackup.exe");
        rebuild.data_dir = data;
        rebuild.local_folder = local_backup_folder(data);
        rebuild.far_folder = path_from_text(settings.backup_dir);
        rebuild.ledger_file = far_ledger_path(app_folder);
        start_copy(tools, local_archive_folder(data), archive_folder(rebuild.far_folder), rebuild);
    }
    watch_failures(tools, pgsql_dir, app_folder, settings, running, archiver);
}

void Protection::start_copy(ToolRunner& tools, const fs::path& local_wal, const fs::path& far_wal,
                            const LedgerRebuildInputs& rebuild) {
    std::lock_guard lock(mutex_);
    ledger_file_ = rebuild.ledger_file;
    if (copying_) {
        return;
    }
    // Joining with the lock held can't deadlock: copying_ is set back under the same lock as the
    // thread's last step. Without the join, assigning a new thread to a joinable copier_ would end
    // the program.
    if (copier_.joinable()) {
        copier_.join(); // finished: it set copying_ back
    }
    std::error_code ec;
    bool local = fs::is_directory(local_wal, ec);
    copying_ = true;
    // The paths and `rebuild` are captured by value because the caller's own are gone before the
    // copy ends. `tools` is captured by reference and must outlive the thread.
    copier_ = std::thread([this, &tools, local, local_wal, far_wal, rebuild] {
        // A lost ledger is made again first: until then the far folder counts for nothing.
        if (far_ledger_lost(rebuild.ledger_file) && far_folder_present(rebuild.far_folder)) {
            auto rebuilt = rebuild_far_ledger(tools, rebuild);
            std::lock_guard done(mutex_);
            if (rebuilt) {
                ledger_note_ = rebuilt->note;
                foreign_note_ = rebuilt->foreign_note;
            } else {
                log_warn_while("far ledger", "the ledger of the backup folder could not be made "
                                             "again: " +
                                                 rebuilt.error());
            }
        }
        // Without a local archive there is nothing to copy; the far one is still read.
        auto outcome =
            local ? copy_wal_to_far(local_wal, far_wal, rebuild.ledger_file) : WalCopyOutcome{};
        // Read after the copy, so segments that just arrived count.
        auto far_newest = newest_far_segment_time(far_wal, rebuild.ledger_file);
        std::optional<Clock::time_point> far_base_end;
        if (auto ledger = far_ledger_snapshot(rebuild.ledger_file)) {
            auto bases = ledger_base_backups(rebuild.far_folder, *ledger);
            if (!bases.empty()) {
                far_base_end = bases.front().stamp; // the ledger's end of the oldest
            }
        }
        // The slow work above runs without the lock. All far values change under this one, so look
        // can't pair one folder's times with another folder's path.
        std::lock_guard done(mutex_);
        far_newest_ = far_newest;
        far_base_end_ = far_base_end;
        far_newest_of_ = far_wal;
        if (!local) {
            copying_ = false;
            return;
        }
        // far_error_ still holds the previous copy's outcome here, which is how a recovery is told
        // from a copy that worked all along. It must be overwritten only after this.
        if (outcome.error) {
            log_warn_while("far wal copy", "the far copy of the archive failed: " + *outcome.error);
        } else if (far_error_) {
            log_cleared("far wal copy", "the far copy of the archive works again");
        }
        far_error_ = outcome.error;
        copying_ = false;
    });
}

std::optional<std::string> Protection::ledger_note() const {
    std::lock_guard lock(mutex_);
    return ledger_note_;
}

std::optional<std::string> Protection::foreign_note() const {
    std::lock_guard lock(mutex_);
    return foreign_note_;
}

void Protection::wait_for_copy() {
    std::thread copier;
    {
        // The thread is moved out under the lock but joined outside it: the copier needs mutex_ to
        // publish its results, so joining while holding it would wait forever.
        std::lock_guard lock(mutex_);
        copier = std::move(copier_);
    }
    if (copier.joinable()) {
        copier.join();
    }
}

// Moves between two states kept in the configuration, so they outlast a restart of the program: On
// becomes Paused when failures last and the disk is low, and Paused becomes On when the folder can
// take segments again.
void Protection::watch_failures(ToolRunner& tools, const fs::path& pgsql_dir,
                                const fs::path& app_folder, const Settings& settings, bool running,
                                const std::optional<ArchiverReading>& archiver) {
    const fs::path data = path_from_text(settings.data_dir);
    const auto now = clock_();
    Archiving archiving = archiving_in_conf(data);
    if (archiving == Archiving::On) {
        // The archive folder deleted while the server runs is made again: the server then
        // archives what it kept meanwhile.
        if (running) {
            if (auto made = prepare_archive_folder(tools, data); !made) {
                log_warn_while("archive folder",
                               "the archive folder could not be made: " + made.error());
            }
        }
        bool failing = running && archiver && archiver->failing();
        if (!failing) {
            // Only a reading that shows archiving working resets the clock. A stopped server or a
            // missing reading proves nothing, so the time already counted stays.
            if (running && archiver) {
                forget_failing_since(app_folder);
                failing_since_.reset();
            }
            return;
        }
        // Kept in the application folder: the 30 minutes outlast a restart of the program.
        auto since = keep_failure_clock(
            app_folder, *archiver, std::chrono::floor<std::chrono::seconds>(now), failing_since_);
        auto share = free_share_(data);
        // Both limits must be met. Failing since 10:00 with a share of 0.08, archiving goes on at
        // 10:29 and is paused at 10:30; with a share of exactly 0.10 it goes on.
        if (now - since < kArchiveFailureLimit || !share || *share >= kDataDiskLowShare) {
            return;
        }
        auto written = write_postgresql_conf(data, settings.port, Archiving::Paused);
        // A failed write is passed on as the result, so the server is told to reload only after
        // the new configuration is in place.
        auto reloaded = written ? tell_server_to_reload(tools, pgsql_dir, settings) : written;
        if (!reloaded) {
            log_warn("archiving could not be stopped: " + reloaded.error());
            return;
        }
        forget_failing_since(app_folder);
        failing_since_.reset();
        log_warn("archiving stopped: it failed for " +
                 std::to_string(kArchiveFailureLimit.count()) +
                 " minutes and the data disk has less than 10 % free");
        return;
    }
    // Off ends here as well: this pass resumes what was paused, but doesn't switch on an install
    // that has archiving off.
    if (archiving != Archiving::Paused || !running) {
        return;
    }
    // Back on once the server's account may write the archive folder again and its disk
    // has room for segments.
    const fs::path wal = local_archive_folder(data);
    if (!prepare_archive_folder(tools, data) || platform::owner_may_write(wal, data) == false) {
        return;
    }
    std::error_code ec;
    auto space = fs::space(wal, ec);
    // Room for four segments is asked for, 64 MB at 16 MB each, so archiving doesn't resume on a
    // disk that is full again at once.
    if (ec || space.available < 4 * kWalSegmentSize) {
        return;
    }
    // Noted before archiving is switched on: the pause left a gap in the archive that older base
    // backups can't be replayed across. If the program ends between the two steps, the request is
    // already there. A failed note is logged and doesn't hold archiving back.
    if (auto written = replace_file(app_folder / kFreshBaseFile, "archiving was stopped\n",
                                    platform::FileAccess::Inherited);
        !written) {
        log_warn("the need for a fresh base backup could not be noted: " + written.error());
    }
    auto written = write_postgresql_conf(data, settings.port, Archiving::On);
    auto reloaded = written ? tell_server_to_reload(tools, pgsql_dir, settings) : written;
    if (!reloaded) {
        log_warn("archiving could not be switched back on: " + reloaded.error());
        return;
    }
    log_info("archiving switched back on; a fresh base backup follows");
}

} // namespace tarvik
