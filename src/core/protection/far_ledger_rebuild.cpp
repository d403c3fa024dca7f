/*
 * Builds a new far ledger from what the two backup folders hold and writes it in place of the old
 * one. The local base backups are entered first, and the far folder's are then measured against
 * them: a name already entered is passed over, one of another or unknown cluster is set apart, and
 * the rest must pass pg_verifybackup. An accepted far base backup also brings in the far-only WAL
 * between its start and its end. The lists in LedgerRebuild collect each outcome, and the notes
 * for the owner are put together from them at the end.
 */
#include "core/protection/far_ledger_rebuild.hpp"

#include <algorithm>
#include <system_error>

#include "base/text.hpp"
#include "core/common/log.hpp"
#include "core/folders/archive_names.hpp"
#include "core/folders/far_copy_state.hpp"
#include "core/folders/far_ledger.hpp"
#include "core/protection/keeping.hpp"
#include "platform/platform.hpp"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using std::chrono::sys_seconds;

sys_seconds now_s() {
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) {
        out += (out.empty() ? "" : ", ") + n;
    }
    return out;
}

// The far WAL files from `from` to `to` (segments, both inclusive) on `timeline`.
void enter_far_range(FarLedger& ledger, const fs::path& far_wal, const fs::path& local_wal,
                     std::uint32_t timeline, std::uint64_t from, std::uint64_t to,
                     sys_seconds archived, std::size_t& entered) {
    // Both ends count: from 5 to 7 looks at segments 5, 6 and 7. The ranges of two base backups
    // may overlap, and the ledger lookup below keeps a segment from being entered twice.
    for (std::uint64_t segment = from; segment <= to; ++segment) {
        const std::string name = wal_segment_name(timeline, segment);
        std::error_code ec;
        if (ledger.wal_file(name) != nullptr || fs::exists(local_wal / name, ec)) {
            continue; // the far copy checks it against the local archive
        }
        // The status of the entry itself, so a link under a WAL name is not followed and not
        // entered.
        auto status = fs::symlink_status(far_wal / name, ec);
        if (ec || !fs::is_regular_file(status)) {
            continue;
        }
        // A whole segment has exactly kWalSegmentSize bytes, so a file of another size is not even
        // hashed. The "size" failure only marks it as skipped; its text is shown nowhere.
        auto size = fs::file_size(far_wal / name, ec);
        auto sha = ec || size != kWalSegmentSize ? Result<std::string>(fail("size"))
                                                 : file_sha256(far_wal / name, kWalSegmentSize);
        if (sha) {
            ledger.add_wal({name, size, *sha, archived});
            ++entered;
        }
    }
}

} // namespace

bool far_ledger_lost(const fs::path& ledger_file) {
    auto read = read_far_ledger(ledger_file);
    // Two cases: the read itself failed, or it succeeded and found no ledger.
    return !read || !*read;
}

std::optional<std::uint64_t> shop_system_identifier(const fs::path& data_dir,
                                                    const fs::path& local_folder) {
    if (auto live = cluster_system_identifier(data_dir)) {
        return live;
    }
    auto bases = list_base_backups(local_folder);
    // The list is sorted by name, oldest first, so walking it backwards meets the newest first.
    // One whose identifier cannot be read is passed over for the next older one.
    for (auto it = bases.rbegin(); it != bases.rend(); ++it) {
        if (auto id = cluster_system_identifier(local_folder / path_from_text(it->name))) {
            return id;
        }
    }
    return std::nullopt;
}

Result<LedgerRebuild> rebuild_far_ledger(ToolRunner& tools, const LedgerRebuildInputs& in) {
    // Checked before anything else: a far folder that is merely away would list as empty, and the
    // new ledger would then lose its far-only base backups.
    if (auto present = far_folder_present(in.far_folder); !present) {
        return fail(present.error());
    }
    LedgerRebuild done;
    FarLedger ledger;
    const auto shop = shop_system_identifier(in.data_dir, in.local_folder);
    const fs::path local_wal = archive_folder(in.local_folder);
    const fs::path far_wal = archive_folder(in.far_folder);
    // This loop must run before the far one, which looks names up in `ledger` to tell far-only
    // base backups from copies of local ones.
    for (const auto& base : list_base_backups(in.local_folder)) {
        auto entry = ledger_entry_for(in.local_folder / path_from_text(base.name), local_wal,
                                      sys_seconds(base.stamp));
        if (entry) {
            ledger.add_base(std::move(*entry));
            done.local_bases.push_back(base.name);
        } else {
            log_warn("the local base backup " + base.name +
                     " could not be entered in the ledger: " + entry.error());
        }
    }
    for (const auto& base : list_base_backups(in.far_folder)) {
        const fs::path folder = in.far_folder / path_from_text(base.name);
        const LedgerBase* local = ledger.base(base.name);
        if (local != nullptr) {
            continue; // the far copy counts when its manifest is the local one's
        }
        auto id = cluster_system_identifier(folder);
        // The cluster is compared before the check because pg_verifybackup vouches for a backup
        // being whole, not for whose it is: another shop's intact backup could pass. An identifier
        // missing on either side is no match.
        if (!id || !shop || *id != *shop) {
            done.foreign_bases.push_back(base.name);
            continue;
        }
        // The WAL directory is named because these base backups carry no WAL of their own; without
        // it the tool would look in the backup's own pg_wal.
        auto checked = tools.run(path_text(in.pg_verifybackup),
                                 {"--wal-directory=" + path_text(far_wal), path_text(folder)}, {},
                                 in.verify_limit);
        if (!checked || !checked->ok) {
            done.refused_bases.push_back(base.name);
            log_warn("the backup folder's " + base.name + " did not pass pg_verifybackup: " +
                     (checked ? tool_failure_text(*checked) : checked.error()));
            continue;
        }
        // Its end: the far archive's record of it at the latest now, else its stamp.
        auto entry = ledger_entry_for(folder, far_wal, now_s());
        if (!entry) {
            done.refused_bases.push_back(base.name);
            continue;
        }
        if (entry->end_lsn == 0) {
            entry->ended = std::min(now_s(), sys_seconds(base.stamp));
        }
        // The WAL its check parsed, from its start to its end, counts from the far folder.
        if (entry->end_lsn >= entry->start_lsn) {
            enter_far_range(ledger, far_wal, local_wal, entry->timeline,
                            wal_segment_of(entry->start_lsn),
                            wal_segment_of(entry->end_lsn == 0 ? entry->start_lsn : entry->end_lsn),
                            entry->ended, done.far_only_wal);
        }
        // Moved in only now, since the WAL range above still reads the entry's timeline, positions
        // and end.
        ledger.add_base(std::move(*entry));
        done.far_bases.push_back(base.name);
    }
    // The order they were made in, as their names say: all of them passed the checks above.
    std::sort(ledger.bases.begin(), ledger.bases.end(),
              [](const LedgerBase& a, const LedgerBase& b) { return a.name < b.name; });

    std::error_code ec;
    // Set aside before the write below takes its name, so the unreadable file stays available for
    // a look. A ledger that reads is simply replaced.
    if (fs::exists(in.ledger_file, ec) && !read_far_ledger(in.ledger_file)) {
        fs::path aside = in.ledger_file;
        aside += ".unreadable";
        fs::rename(in.ledger_file, aside, ec);
    }
    if (auto written = write_far_ledger(in.ledger_file, ledger); !written) {
        return fail("the ledger of the backup folder could not be written: " + written.error());
    }
    // A record made for folders that hold no base backup yet (a new install) is news to nobody.
    if (!done.local_bases.empty() || !done.far_bases.empty() || !done.refused_bases.empty()) {
        // With three local base backups and one far-only one this says that 4 count, 1 of them
        // only in the backup folder.
        done.note = "The record of what this machine wrote to the backup folder was made again: " +
                    std::to_string(done.local_bases.size() + done.far_bases.size()) +
                    " base backups count (" + std::to_string(done.far_bases.size()) +
                    " of them only in the backup folder, checked by pg_verifybackup)";
        if (!done.refused_bases.empty()) {
            done.note +=
                "; " + joined(done.refused_bases) + " did not pass the check and is not used";
        }
        done.note += ". The log in the backup folder is checked against this machine's archive "
                     "as it is copied.";
    }
    if (!done.foreign_bases.empty()) {
        done.foreign_note = "The backup folder " + path_text(in.far_folder) +
                            " holds base backups of another database (" +
                            joined(done.foreign_bases) +
                            "): they are not this shop's and are never restored from.";
        log_warn(*done.foreign_note);
    }
    log_warn(done.note);
    return done;
}

} // namespace tarvik
