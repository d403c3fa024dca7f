#include "core/protection/base_backup.hpp"

#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/text.hpp"
#include "core/common/database_names.hpp"
#include "core/common/log.hpp"
#include "core/common/pg_client_env.hpp"
#include "core/folders/archive_names.hpp"
#include "core/folders/backup_folders.hpp"
#include "core/folders/backup_limits.hpp"
#include "core/folders/far_copy_state.hpp"
#include "core/folders/far_file_copy.hpp"
#include "core/folders/far_ledger.hpp"
#include "core/protection/archive_gaps.hpp"
#include "core/protection/keeping.hpp"
#include "core/protection/protection.hpp"
#include "platform/platform.hpp"

namespace tarvik {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kPartSuffix = ".part";
// The WAL file the server last failed to archive, when no archiving succeeded since.
constexpr std::string_view kArchiveFailingQuery =
    "SELECT CASE WHEN last_failed_time IS NOT NULL AND (last_archived_time IS NULL OR "
    "last_failed_time > last_archived_time) THEN last_failed_wal ELSE '' END "
    "FROM pg_stat_archiver";

// Whether the running server hands its WAL to an archive at all: not while archiving is off
// (an install from before it, not yet restarted) or paused on a full disk.
constexpr std::string_view kArchivingQuery =
    "SELECT current_setting('archive_mode') <> 'off' AND "
    "(current_setting('archive_library') <> '' OR "
    "current_setting('archive_command') NOT IN ('', 'exit 0'))";

// Room asked for beyond the size of the last base backup before a new one is made.
constexpr std::uintmax_t kRoomMarginPercent = 10;
constexpr std::uintmax_t kSegmentsPerBaseBackup = 2;

fs::path with_part_suffix(const fs::path& folder) {
    fs::path part = folder;
    part += std::string(kPartSuffix);
    return part;
}

void remove_tree_quietly(const fs::path& folder) {
    (void)platform::remove_tree(folder);
}

bool exists_quietly(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// The name for a run at `when`; a later second when that name is taken (two runs within
// one second).
std::optional<std::string> free_name(const fs::path& folder,
                                     std::chrono::system_clock::time_point when) {
    auto stamp = std::chrono::floor<std::chrono::seconds>(when);
    for (int i = 0; i < 120; ++i, stamp += std::chrono::seconds(1)) {
        std::string name = base_backup_name(stamp);
        if (!exists_quietly(folder / path_from_text(name))) {
            return name;
        }
    }
    return std::nullopt;
}

// Copies a folder's tree into the backup folder `top`, flushing every file and every folder,
// so what the rename later names is on the disk. Links and other kinds of entries are
// refused: a base backup made by pg_basebackup -Fp of a cluster without tablespaces holds
// none. Each folder is made new and private, each file as open_file_writer makes it, copied
// in chunks against the limit's deadline.
Status copy_tree(const fs::path& from, const fs::path& to, const fs::path& top,
                 const CopyLimit& limit) {
    if (auto made = platform::make_folder(to, platform::FolderAccess::Backups); !made) {
        return fail(path_text(to) + ": " + made.error());
    }
    std::error_code ec;
    fs::directory_iterator it(from, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        fs::path target = to / it->path().filename();
        std::error_code type_ec;
        auto status = it->symlink_status(type_ec);
        if (type_ec) {
            return fail(path_text(it->path()) + ": " + platform::error_text(type_ec));
        }
        if (fs::is_directory(status)) {
            if (auto copied = copy_tree(it->path(), target, top, limit); !copied) {
                return copied;
            }
        } else if (fs::is_regular_file(status)) {
            auto writer = open_file_writer(target, top);
            if (!writer) {
                return fail(path_text(target) + ": " + writer.error());
            }
            auto copied = copy_in_chunks(it->path(), **writer, limit);
            writer->reset();
            if (!copied) {
                bool over = copied.error() == far_copy_over_limit_text(limit.limit);
                return fail(over || copied.error().starts_with(path_text(it->path()))
                                ? copied.error()
                                : path_text(target) + ": " + copied.error());
            }
            if (auto flushed = platform::flush_file(target); !flushed) {
                return fail(path_text(target) + ": " + flushed.error());
            }
        } else {
            return fail(path_text(it->path()) + " is neither a file nor a folder");
        }
    }
    if (ec) {
        return fail(path_text(from) + ": " + platform::error_text(ec));
    }
    if (auto flushed = platform::flush_folder(to); !flushed) {
        return fail(path_text(to) + ": " + flushed.error());
    }
    return {};
}

// Renames a finished ".part" folder to its name for good and flushes the folder that holds
// it. On failure the part folder is deleted.
Status make_final_folder(const fs::path& part, const fs::path& final_path) {
    auto renamed = platform::rename_replacing(part, final_path);
    if (!renamed) {
        remove_tree_quietly(part);
        return fail(path_text(final_path) + ": " + renamed.error());
    }
    if (auto folder = platform::flush_folder(final_path.parent_path()); !folder) {
        log_warn(path_text(final_path) +
                 " is in place, but its folder could not be flushed: " + folder.error());
    }
    return {};
}

// The room a new base backup needs: about the size of the newest one there is, and the
// segments it makes the server archive into the same folder (the one its start lies in is
// ended by its stop, which may lie in the next).
std::uintmax_t room_for_next(const fs::path& folder) {
    auto bases = list_base_backups(folder);
    if (bases.empty()) {
        return 0;
    }
    auto size = folder_size(folder / path_from_text(bases.back().name));
    return size + size * kRoomMarginPercent / 100 + kSegmentsPerBaseBackup * kWalSegmentSize;
}

struct FarPart {
    fs::path target;
    fs::path part;
};

} // namespace

bool archive_present(const fs::path& local_folder) {
    std::error_code ec;
    return fs::is_directory(archive_folder(local_folder), ec);
}

void remove_unfinished_base_backups(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (!is_unfinished_base_backup_name(path_text(it->path().filename()))) {
            continue;
        }
        // Whatever carries the name (a folder, a file, a link) is never taken up again; a
        // link goes as itself.
        if (auto removed = platform::remove_tree(it->path()); !removed) {
            log_warn("could not remove " + removed.error());
        } else {
            log_info("removed a base backup that was never finished: " + path_text(it->path()));
        }
    }
}

namespace {

// The far copy up to its ".part" folder: the folders checked, leftovers cleared, room made,
// `base` copied under `name` + ".part" until the limit's deadline.
Result<FarPart> begin_far_copy(const fs::path& base, const fs::path& name, const fs::path& far,
                               const std::optional<fs::path>& ledger, const CopyLimit& limit) {
    if (same_folder(base.parent_path(), far)) {
        return fail_plain(std::string(kSameFolderMessage));
    }
    // A far folder that has vanished is never made again here as a plain local folder.
    if (auto present = far_folder_present(far); !present) {
        return fail(present.error());
    }
    if (auto prepared = prepare_backup_folder(far); !prepared) {
        return fail(prepared.error());
    }
    remove_unfinished_base_backups(far);
    if (ledger) {
        make_room_far(far, *ledger, folder_size(base));
    }

    FarPart out{far / name, with_part_suffix(far / name)};
    if (auto cleared = platform::remove_tree(out.part); !cleared) {
        return fail(cleared.error());
    }
    if (auto copied = copy_tree(base, out.part, far, limit); !copied) {
        remove_tree_quietly(out.part);
        return fail(copied.error());
    }
    return out;
}

// begin_far_copy on a thread of its own within a step's limit for the base backup's size, so
// a share that stops answering never holds the run. A copy left behind at its limit leaves its
// ".part" folder to the next run, which clears unfinished ones first.
Result<FarPart> begin_far_copy_within(const fs::path& base, const fs::path& name,
                                      const fs::path& far, const std::optional<fs::path>& ledger,
                                      std::optional<std::chrono::milliseconds> limit_given) {
    auto limit = limit_given ? *limit_given : backup_step_limit(folder_size(base));
    auto deadline = CopyClock::now() + limit;
    auto job = [base, name, far, ledger, deadline, limit]() -> Status {
        auto begun = begin_far_copy(base, name, far, ledger, CopyLimit{deadline, limit});
        return begun ? Status{} : Status(fail(begun.error()));
    };
    // A write that does not come back is waited for a little past the deadline.
    auto done = run_before(job, deadline + std::chrono::seconds(30));
    if (!done) {
        return fail(far_copy_over_limit_text(limit));
    }
    if (!*done) {
        return fail(done->error());
    }
    return FarPart{far / name, with_part_suffix(far / name)};
}

// The rest, once the base backup is checked: the part folder takes its name.
Result<fs::path> finish_far_copy(const FarPart& far) {
    if (exists_quietly(far.target)) {
        // The same base backup copied before: the fresh copy takes its place.
        remove_tree_quietly(far.target);
    }
    if (auto finished = make_final_folder(far.part, far.target); !finished) {
        return fail(finished.error());
    }
    return far.target;
}

// Enters a checked base backup in the ledger; its end from the archive folder beside it.
void enter_in_ledger(const fs::path& ledger, const fs::path& base) {
    auto entry = ledger_entry_for(
        base, archive_folder(base.parent_path()),
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
    Status entered = entry ? change_far_ledger(ledger, [&](FarLedger& l) { l.add_base(*entry); })
                           : Status(fail(entry.error()));
    if (!entered) {
        log_warn("the base backup " + path_text(base) +
                 " could not be entered in the ledger, so its far copy does not count: " +
                 entered.error());
    }
}

bool server_archives(ToolRunner& tools, const BaseBackupInputs& inputs) {
    auto asked = tools.run(path_text(inputs.psql),
                           psql_args(inputs.port, kSuperuser, "postgres", kArchivingQuery),
                           {{"PGPASSWORD", inputs.password}});
    // When the server cannot be asked, the base backup's own run says why.
    return !asked || !asked->ok || trim(asked->out) != "f";
}

} // namespace

Result<fs::path> copy_base_backup_to_far_folder(const fs::path& base, const fs::path& far,
                                                const fs::path& ledger) {
    auto part = begin_far_copy_within(base, base.filename(), far, ledger, std::nullopt);
    if (!part) {
        return fail(part.error());
    }
    enter_in_ledger(ledger, base);
    return finish_far_copy(*part);
}

Result<BaseBackupOutcome> take_base_backup(ToolRunner& tools, const BaseBackupInputs& inputs) {
    if (auto prepared = prepare_backup_folder(inputs.local_folder); !prepared) {
        return fail(prepared.error());
    }
    remove_unfinished_base_backups(inputs.local_folder);
    make_room(inputs.local_folder, room_for_next(inputs.local_folder));

    auto name = free_name(inputs.local_folder, inputs.when);
    if (!name) {
        return fail("no free name for a new base backup in " + path_text(inputs.local_folder));
    }
    fs::path base = inputs.local_folder / path_from_text(*name);
    fs::path part = with_part_suffix(base);

    auto archiver = tools.run(path_text(inputs.psql),
                              psql_args(inputs.port, kSuperuser, "postgres", kArchiveFailingQuery),
                              {{"PGPASSWORD", inputs.password}});
    if (!archiver || !archiver->ok) {
        return fail("the base backup could not be made: " +
                    (archiver ? tool_failure_text(*archiver) : archiver.error()));
    }
    if (auto failing = trim(archiver->out); !failing.empty()) {
        return fail("the server cannot write its WAL to the archive in " +
                    path_text(archive_folder(inputs.local_folder)) + " (it last failed on " +
                    failing + "; its log says why), so no base backup was made");
    }

    // Plain files with their manifest; no WAL of its own (-X none): the server waits until
    // the WAL the backup needs is archived, and the check reads it from there. A fast
    // checkpoint starts the copy at once rather than after a spread one.
    std::vector<std::string> args = local_login_args(
        inputs.port, kSuperuser, {},
        {"-D", path_text(part), "-Fp", "-X", "none", "-c", "fast", "--manifest-checksums=CRC32C"});
    // Each tool within a step's limit: a base backup whose WAL never reaches the archive
    // (archiving broke during the copy) would keep pg_basebackup waiting, and every backup
    // and restore with it.
    auto limit = inputs.step_limit ? *inputs.step_limit : backup_step_limit(std::nullopt);
    auto made =
        tools.run(path_text(inputs.pg_basebackup), args, {{"PGPASSWORD", inputs.password}}, limit);
    if (!made || !made->ok) {
        remove_tree_quietly(part);
        std::string words = made ? tool_failure_text(*made) : made.error();
        auto over = base_backup_over_limit_text(words, path_text(inputs.pg_basebackup), limit);
        return fail("the base backup could not be made: " + (over ? *over + "\n" : "") + words);
    }

    // The check and the far copy read the same new files, so they run at once; the far
    // copy is named only after the check passed, as the local one is.
    std::optional<Result<FarPart>> far_part;
    std::thread copier;
    if (inputs.far_folder) {
        copier = std::thread([&] {
            far_part.emplace(begin_far_copy_within(part, path_from_text(*name), *inputs.far_folder,
                                                   inputs.ledger_file, inputs.far_copy_limit));
        });
    }
    fs::path wal = archive_folder(inputs.local_folder);
    auto checked = tools.run(path_text(inputs.pg_verifybackup),
                             {"--wal-directory=" + path_text(wal), path_text(part)}, {}, limit);
    if (copier.joinable()) {
        copier.join();
    }
    auto drop_far_part = [&] {
        if (far_part && *far_part) {
            remove_tree_quietly((*far_part)->part);
        }
    };
    if (!checked || !checked->ok) {
        remove_tree_quietly(part);
        drop_far_part();
        std::string words = checked ? tool_failure_text(*checked) : checked.error();
        std::string why = "the new base backup did not pass its check, so it was not kept: ";
        if (auto over =
                base_backup_over_limit_text(words, path_text(inputs.pg_verifybackup), limit)) {
            why += *over + "\n";
        }
        if (checked && words.find("WAL parsing failed") != std::string::npos) {
            why = "the WAL archive in " + path_text(wal) +
                  " does not read back (a WAL file there is damaged or cut short), so the new "
                  "base backup was not kept: ";
        }
        return fail(why + words);
    }
    if (auto finished = make_final_folder(part, base); !finished) {
        drop_far_part();
        return fail(finished.error());
    }
    log_info("base backup taken and checked: " + path_text(base));
    if (inputs.ledger_file) {
        enter_in_ledger(*inputs.ledger_file, base);
    }
    prune_protection(inputs.local_folder, inputs.when, *name);

    BaseBackupOutcome outcome;
    outcome.base_backup = base;
    if (!inputs.far_folder) {
        outcome.far_error = std::string(kNoBackupFolderMessage);
        return outcome;
    }
    const auto& started = *far_part;
    Result<fs::path> copy =
        started ? finish_far_copy(*started) : Result<fs::path>(fail(started.error()));
    if (copy) {
        outcome.far_copy = *copy;
        if (inputs.ledger_file) {
            prune_far_protection(*inputs.far_folder, *inputs.ledger_file, inputs.when, *name);
        }
    } else {
        log_warn("the far copy of the base backup failed: " + copy.error());
        outcome.far_error = copy.error();
    }
    return outcome;
}

std::optional<BaseBackupInputs> base_backup_inputs(const BaseBackupNeeds& needs,
                                                   std::chrono::system_clock::time_point when) {
    auto settings = needs.env.copy_settled_settings();
    if (!settings) {
        return std::nullopt;
    }
    BaseBackupInputs inputs;
    inputs.pg_basebackup = pg_tool_path(needs.env.pgsql_dir, "pg_basebackup.exe");
    inputs.pg_verifybackup = pg_tool_path(needs.env.pgsql_dir, "pg_verifybackup.exe");
    inputs.psql = pg_tool_path(needs.env.pgsql_dir, "psql.exe");
    inputs.password = settings->superuser_password;
    inputs.port = settings->port;
    inputs.local_folder = local_backup_folder(path_from_text(settings->data_dir));
    if (!settings->backup_dir.empty()) {
        inputs.far_folder = path_from_text(settings->backup_dir);
    }
    inputs.when = when;
    inputs.ledger_file = far_ledger_path(needs.env.app_folder());
    inputs.far_copy_limit = needs.step_limit;
    inputs.step_limit = needs.step_limit;
    if (!inputs.step_limit) {
        std::error_code ec;
        auto data_dir = path_from_text(settings->data_dir);
        inputs.step_limit = backup_step_limit(
            fs::is_directory(data_dir, ec) ? std::optional<std::uint64_t>(folder_size(data_dir))
                                           : std::nullopt);
    }
    return inputs;
}

Result<std::optional<std::string>>
protect_in_backup_run(const BaseBackupNeeds& needs, std::chrono::system_clock::time_point when) {
    auto inputs = base_backup_inputs(needs, when);
    if (!inputs) {
        return fail(std::string(kNotInstalled));
    }
    if (!archive_present(inputs->local_folder) || !server_archives(needs.env.tools, *inputs)) {
        // Continuous protection is off or paused (the card says so); the dump is the whole
        // backup, and a base backup would wait for WAL that no archive takes.
        return std::optional<std::string>{};
    }
    auto made = take_base_backup(needs.env.tools, *inputs);
    // The gap check runs with every backup run, so at least once a day, along the history of
    // the timeline the server runs on: the one the new base backup began on.
    std::optional<std::uint32_t> current;
    if (made) {
        if (auto start = base_backup_start(made->base_backup)) {
            current = start->timeline;
        }
    }
    auto gap = check_archive_gaps(inputs->local_folder, current);
    if (gap) {
        log_warn(archive_gap_text(*gap));
    }
    needs.archive_check.record(needs.env.app_folder(),
                               gap ? std::optional(archive_gap_text(*gap)) : std::nullopt);
    if (!made) {
        return fail(made.error());
    }
    clear_fresh_base_need(needs.env.app_folder());
    return made->far_error;
}

void fresh_base_backup_when_asked(const BaseBackupNeeds& needs, bool running) {
    if (!running || !protection_needs_fresh_base(needs.env.app_folder())) {
        return;
    }
    if (!needs.archive_check.begin_fresh(std::chrono::steady_clock::now(), kFreshBaseRetry)) {
        return;
    }
    std::thread([needs] {
        auto made = run_base_backup(needs);
        if (made) {
            clear_fresh_base_need(needs.env.app_folder());
        } else {
            log_warn("a base backup asked for between backup runs failed: " + made.error());
        }
        needs.archive_check.end_fresh(made.ok(), std::chrono::steady_clock::now());
    }).detach();
}

Result<BaseBackupOutcome> run_base_backup(const BaseBackupNeeds& needs) {
    auto held = needs.maintenance.hold();
    // Read after the wait: a base backup that waited is stamped when it really starts.
    auto inputs = base_backup_inputs(needs, std::chrono::system_clock::now());
    if (!inputs) {
        return fail(std::string(kNotInstalled));
    }
    return take_base_backup(needs.env.tools, *inputs);
}

} // namespace tarvik
