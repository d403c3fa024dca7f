#include "core/backup/backup.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "base/text.hpp"
#include "core/backup/backup_check.hpp"
#include "core/backup/far_catch_up.hpp"
#include "core/common/damage_mark.hpp"
#include "core/common/database_names.hpp"
#include "core/common/log.hpp"
#include "core/common/paths.hpp"
#include "core/common/pg_client_env.hpp"
#include "core/common/tool_runner.hpp"
#include "core/folders/backup_folders.hpp"
#include "core/folders/far_copy_state.hpp"
#include "core/folders/far_file_copy.hpp"
#include "core/protection/base_backup.hpp"
#include "platform/platform.hpp"

// Where the plain order of a backup run would leave data at risk, this file goes further:
//  - A dump counts only once it is on the disk: the finished ".part" file is flushed before
//    it is renamed, and the rename itself is made durable, so a power cut never leaves a
//    "pos-….dump" whose content never reached the disk. Once renamed, the dump counts even
//    when the folder cannot be flushed afterwards (a warning says so).
//  - The far copy is written under a ".part" name in the far folder, flushed and then
//    durably renamed, and unfinished far copies are cleared before each copy. A share that
//    drops in the middle of a copy therefore never leaves a truncated "pos-….dump" there,
//    which pruning would otherwise keep in place of a good, older dump.
//  - A dump counts only when pg_dump exits with 0 AND wrote something AND pg_restore reads
//    the whole archive back (and its final table of contents): an empty, missing, truncated
//    or damaged file is deleted and the run fails. The check reads the ".part" file as pg_dump
//    writes it, so only a checked dump ever carries a dump's name.
//  - Pruning never deletes the dump the run has just made, even when the clock was put back
//    and older dumps carry later names.
// Dumps are streamed by pg_dump into their file and copied file to file; no dump is ever
// held in memory.

namespace tarvik {
namespace {

fs::path with_part_suffix(const fs::path& file) {
    fs::path part = file;
    part += ".part";
    return part;
}

// Deletes a file that must not stay behind, warning when it cannot be deleted. A file that
// is already gone is fine.
void remove_or_warn(const fs::path& file) {
    std::error_code ec;
    fs::remove(file, ec);
    if (ec) {
        log_warn("could not remove " + path_text(file) + ": " + platform::error_text(ec));
    }
}

// A dump is for the program alone, also when pg_dump or a copy gave it the usual rights.
void keep_private(const fs::path& file) {
    if (auto closed = platform::make_file_private(file, platform::FolderAccess::Backups); !closed) {
        log_warn(path_text(file) + " could not be closed to other accounts: " + closed.error());
    }
}

void remove_quietly(const fs::path& file) {
    std::error_code ec;
    fs::remove(file, ec);
}

// prune_dumps, except that `fresh` (the dump this run made) is never among the deleted: the
// newest `keep` are kept, counting `fresh` as one of them. In the usual case `fresh` has
// the largest name and this is exactly prune_dumps.
void prune_keeping(const fs::path& folder, std::uint64_t keep, const fs::path& fresh,
                   std::chrono::system_clock::time_point now,
                   std::optional<std::chrono::sys_seconds> spare_before) {
    keep = std::max<std::uint64_t>(keep, 1); // as prune_dumps: the newest always stays
    auto dumps = list_dumps(folder);
    // The last dump taken before damage was seen stays, whatever the count.
    std::optional<fs::path> spared;
    if (spare_before) {
        std::optional<std::chrono::sys_seconds> best;
        for (const auto& dump : dumps) {
            auto stamp = dump_stamp(path_text(dump.filename()));
            if (stamp && *stamp < *spare_before && (!best || *stamp > *best)) {
                best = stamp;
                spared = dump.filename();
            }
        }
    }
    std::vector<fs::path> others;
    for (auto& dump : dumps_in_pruning_order(dumps, now)) {
        if (dump.filename() != fresh.filename() && dump.filename() != spared) {
            others.push_back(std::move(dump));
        }
    }
    std::uint64_t keep_others = keep - 1;
    if (others.size() <= keep_others) {
        return;
    }
    auto excess = others.size() - keep_others;
    for (std::size_t i = 0; i < excess; ++i) {
        remove_or_warn(others[i]);
    }
}

// Moves a finished ".part" file to its final name for good: flush, rename, flush the
// folder. On failure the part file is deleted and the text names the final path. Once the
// rename has happened the dump is there under its name: a folder that cannot be flushed
// afterwards costs a warning, not the dump.
Status make_final(const fs::path& part, const fs::path& final_path) {
    auto flushed = platform::flush_file(part);
    if (!flushed) {
        remove_or_warn(part);
        return fail(path_text(final_path) + ": " + flushed.error());
    }
    auto renamed = platform::rename_replacing(part, final_path);
    if (!renamed) {
        remove_or_warn(part);
        return fail(path_text(final_path) + ": " + renamed.error());
    }
    if (auto folder = platform::flush_folder(final_path.parent_path()); !folder) {
        log_warn(path_text(final_path) +
                 " is in place, but its folder could not be flushed: " + folder.error());
    }
    return {};
}

// The far copy of `file` under `name`: its target and the ".part" file written first.
struct FarPart {
    fs::path target;
    fs::path part;
};

FarPart far_part_for(const fs::path& name, const fs::path& far_folder) {
    return FarPart{far_folder / name, with_part_suffix(far_folder / name)};
}

// pg_dump's failure. When dump_failure_text puts a sentence of the program's own before the
// tool's words (a run over its limit, a till's lock), that first line is the owner's.
Failure dump_failed(const Result<ToolOutput>& run, const std::string& program,
                    std::chrono::seconds lock_wait, std::chrono::milliseconds limit) {
    std::string text = dump_failure_text(run, program, lock_wait, limit);
    std::string words = run ? tool_failure_text(*run) : run.error();
    return text == words ? fail(std::move(text)) : fail_plain(std::move(text));
}

// How long a far copy that has run over its limit is waited for while a write has not come
// back: the deadline is checked between chunks, so a copy that still moves stops by then.
constexpr std::chrono::seconds kStuckWriteGrace{30};

// Runs one step of a far copy on a thread of its own, bounded by `deadline` (and the grace
// for a write that does not come back). The job owns what it uses, as it may outlive the wait.
Status far_step_before(std::function<Status()> job, CopyClock::time_point deadline,
                       std::chrono::milliseconds limit) {
    auto done = run_before(std::move(job), deadline + kStuckWriteGrace);
    if (!done) {
        return fail(far_copy_over_limit_text(limit));
    }
    return *done;
}

// The far copy up to its ".part" file, flushed: the folders checked, leftovers cleared,
// `file` copied in chunks until `deadline`.
Status begin_far_copy(const fs::path& file, const FarPart& far, const fs::path& far_folder,
                      CopyClock::time_point deadline, std::chrono::milliseconds limit) {
    if (same_folder(file.parent_path(), far_folder)) {
        return fail_plain(std::string(kSameFolderMessage));
    }
    // A far folder that has vanished is never made again here as a plain local folder.
    if (auto present = far_folder_present(far_folder); !present) {
        return fail(present.error());
    }
    auto prepared = prepare_backup_folder(far_folder);
    if (!prepared) {
        return fail(prepared.error());
    }
    if (far.target.filename().empty()) {
        return fail(path_text(file) + " has no name");
    }
    remove_unfinished_dumps(far_folder);

    auto writer = open_file_writer(far.part, far_folder);
    if (!writer) {
        remove_quietly(far.part);
        return fail(path_text(far.target) + ": " + writer.error());
    }
    auto copied = copy_in_chunks(file, **writer, CopyLimit{deadline, limit});
    writer->reset();
    if (!copied) {
        remove_quietly(far.part);
        // The reason for a copy over its limit names no file; the others say which one.
        bool over = copied.error() == far_copy_over_limit_text(limit);
        return fail(over || copied.error().starts_with(path_text(file))
                        ? copied.error()
                        : path_text(far.target) + ": " + copied.error());
    }
    return {};
}

// begin_far_copy on a thread of its own, within `limit` from now.
Status begin_far_copy_within(const fs::path& file, const FarPart& far, const fs::path& far_folder,
                             std::chrono::milliseconds limit) {
    auto deadline = CopyClock::now() + limit;
    auto job = [file, far, far_folder, deadline, limit] {
        return begin_far_copy(file, far, far_folder, deadline, limit);
    };
    // A copy left behind at its limit leaves its ".part" file to the next run, which clears
    // unfinished copies before its own.
    return far_step_before(job, deadline, limit);
}

// The rest, once the dump is checked: flushed, renamed, the far folder pruned; within `limit`.
Result<fs::path> finish_far_copy(const FarPart& far, std::uint64_t keep,
                                 std::chrono::system_clock::time_point now,
                                 std::chrono::milliseconds limit,
                                 std::optional<std::chrono::sys_seconds> spare_before = {}) {
    auto job = [far, keep, now, spare_before]() -> Status {
        auto finished = make_final(far.part, far.target);
        if (!finished) {
            return finished;
        }
        prune_keeping(far.target.parent_path(), keep, far.target, now, spare_before);
        return {};
    };
    auto finished = far_step_before(job, CopyClock::now() + limit, limit);
    if (!finished) {
        return fail(finished.error());
    }
    return far.target;
}

} // namespace

Status run_backup(const BackupNeeds& needs) {
    // Marked as running at once; waits for a running restore to end. The run ends on every
    // way out from here on, the early "not installed" included.
    auto run = needs.maintenance.try_begin(RunKind::backup);
    if (!run) {
        return fail_plain(std::string(kBackupAlreadyRunning));
    }

    // A backup asked for during a port change dumps from the new port once it is in place.
    auto settings = needs.env.copy_settled_settings();
    if (!settings) {
        return fail(std::string(kNotInstalled));
    }
    BackupInputs inputs;
    inputs.pg_dump = pg_tool_path(needs.env.pgsql_dir, "pg_dump.exe");
    inputs.pg_restore = pg_tool_path(needs.env.pgsql_dir, "pg_restore.exe");
    inputs.password = settings->superuser_password;
    inputs.local_folder = local_backup_folder(path_from_text(settings->data_dir));
    if (!settings->backup_dir.empty()) {
        inputs.far_folder = path_from_text(settings->backup_dir);
    }
    inputs.keep = settings->keep;
    inputs.spare_before = damage_seen_since(needs.env.app_folder());
    inputs.port = settings->port;
    inputs.when = std::chrono::system_clock::now();
    inputs.psql = pg_tool_path(needs.env.pgsql_dir, "psql.exe");
    inputs.lock_wait = needs.backups.lock_wait();
    inputs.step_limit = needs.backups.step_limit();

    // The base backup runs beside the dump's read-back check and far copy; it starts only
    // once pg_dump has written the dump.
    std::optional<Result<std::optional<std::string>>> base;
    std::thread protector;
    inputs.after_dump_written = [&] {
        protector = std::thread(
            [&] { base.emplace(protect_in_backup_run(needs.base_backup(), inputs.when)); });
    };
    auto outcome = take_dump(needs.env.tools, inputs);
    if (protector.joinable()) {
        protector.join();
    }
    if (outcome) {
        // The dump stands on its own: recorded as checked whatever the base backup does.
        record_checked_dump(needs.env.app_folder(), outcome->dump);
        if (base && !*base) {
            outcome = base->failure();
        } else if (base && !outcome->far_error) {
            outcome->far_error = **base;
            outcome->far_plain.clear();
        }
    } else if (base && !*base) {
        // The dump's failure is what the card shows; the base backup's goes to the log.
        log_warn(base->error());
    }

    if (outcome) {
        needs.backups.record_done(outcome->far_error, outcome->far_plain);
    } else {
        needs.backups.record_failed(outcome.failure());
    }
    if (!outcome) {
        return outcome.failure();
    }
    return {};
}

Result<BackupOutcome> take_dump(ToolRunner& tools, const BackupInputs& inputs) {
    auto prepared = prepare_backup_folder(inputs.local_folder, FolderKind::LocalBackup);
    if (!prepared) {
        return fail(prepared.error());
    }
    remove_unfinished_dumps(inputs.local_folder);

    fs::path dump = inputs.local_folder / path_from_text(dump_file_name(inputs.when));
    fs::path part = with_part_suffix(dump);
    // Whatever has the name before pg_dump makes it goes as itself: a link left there is
    // never written through.
    if (auto cleared = platform::remove_tree(part); !cleared) {
        return fail(cleared.error());
    }

    auto limit = inputs.step_limit
                     ? *inputs.step_limit
                     : backup_step_limit(inputs.psql.empty()
                                             ? std::nullopt
                                             : pos_database_size(tools, inputs.psql, inputs.port,
                                                                 inputs.password));
    std::vector<std::string> args = local_login_args(
        inputs.port, kSuperuser, kPosDatabase,
        {"-Fc", "--lock-wait-timeout=" + std::to_string(inputs.lock_wait.count() * 1000), "-f",
         path_text(part)});
    const std::string program = path_text(inputs.pg_dump);
    // The read-back follows the file while pg_dump writes it; it ends with pg_dump's failure
    // (and closes the file before it is deleted).
    DumpCheck check(tools, inputs.pg_restore, part, limit);
    auto run = tools.run(program, args, pg_client_env(inputs.password), limit);
    if (!run) {
        check.dump_ended(false);
        // Whatever pg_dump may have left is cleared by the next run before it dumps.
        return dump_failed(run, program, inputs.lock_wait, limit);
    }
    if (!run->ok) {
        check.dump_ended(false);
        remove_quietly(part);
        return dump_failed(run, program, inputs.lock_wait, limit);
    }
    std::error_code ec;
    auto size = fs::file_size(part, ec);
    if (ec) {
        check.dump_ended(false);
        remove_quietly(part);
        return fail("pg_dump reported success but left no dump: " + path_text(part) + ": " +
                    platform::error_text(ec));
    }
    if (size == 0) {
        check.dump_ended(false);
        remove_quietly(part);
        return fail("pg_dump reported success but wrote an empty dump; nothing was kept");
    }
    check.dump_ended(true);
    keep_private(part);
    if (inputs.after_dump_written) {
        inputs.after_dump_written();
    }
    // The rest of the read-back check and the far copy read the same new file, so they run at
    // once: the copy goes to a ".part" name in the far folder and is named only after the check
    // passed, as the local dump is. Both files are flushed to their disks meanwhile as well; the
    // flush before each rename then finds little left to write, and still reports a failure.
    std::optional<FarPart> far_part;
    std::optional<Status> far_started;
    std::thread copier;
    if (inputs.far_folder) {
        far_part = far_part_for(dump.filename(), *inputs.far_folder);
        copier = std::thread([&] {
            far_started = begin_far_copy_within(part, *far_part, *inputs.far_folder, limit);
        });
    }
    std::thread flusher([&] { (void)platform::flush_file(part); });
    auto checked = check.result();
    flusher.join();
    if (copier.joinable()) {
        copier.join();
    }
    auto drop_far_part = [&] {
        if (far_part && far_started && *far_started) {
            remove_quietly(far_part->part);
        }
    };
    if (!checked) {
        remove_quietly(part);
        drop_far_part();
        return checked.failure();
    }
    auto finished = make_final(part, dump);
    if (!finished) {
        drop_far_part();
        return fail(finished.error());
    }

    prune_keeping(inputs.local_folder, inputs.keep, dump, inputs.when, inputs.spare_before);

    BackupOutcome outcome;
    outcome.dump = dump;
    if (!inputs.far_folder) {
        outcome.far_error = std::string(kNoBackupFolderMessage);
    } else {
        const Status& started = *far_started;
        // The dumps the folder missed while it was away, read before this one lands there.
        std::vector<fs::path> missed;
        if (started) {
            missed = missed_dumps(list_dumps(inputs.local_folder),
                                  list_dumps(*inputs.far_folder, kFarDumpNamesRead), inputs.keep,
                                  inputs.when);
            std::erase(missed, dump);
        }
        Result<fs::path> copy = started ? finish_far_copy(*far_part, inputs.keep, inputs.when,
                                                          limit, inputs.spare_before)
                                        : Result<fs::path>(started.failure());
        if (copy) {
            outcome.far_copy = *copy;
            auto copied =
                copy_dumps_to_far_folder(missed, *inputs.far_folder, inputs.keep, inputs.when);
            if (!copied) {
                log_warn("the far copy failed: " + copied.error());
                outcome.far_error = copied.error();
                outcome.far_plain = copied.failure().plain;
            }
        } else {
            log_warn("the far copy failed: " + copy.error());
            outcome.far_error = copy.error();
            outcome.far_plain = copy.failure().plain;
        }
    }
    log_info("backup taken: " + path_text(dump));
    return outcome;
}

Result<fs::path> copy_to_far_folder(const fs::path& dump, const fs::path& far_folder,
                                    std::uint64_t keep, std::chrono::system_clock::time_point now) {
    // A step's limit for a database of the dump's size at least (a dump is smaller).
    std::error_code ec;
    auto size = fs::file_size(dump, ec);
    auto limit = backup_step_limit(ec ? std::nullopt : std::optional<std::uint64_t>(size));
    auto far = far_part_for(dump.filename(), far_folder);
    auto started = begin_far_copy_within(dump, far, far_folder, limit);
    if (!started) {
        return fail(started.error());
    }
    return finish_far_copy(far, keep, now, limit);
}

} // namespace tarvik
