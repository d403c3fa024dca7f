/*
 * Decides which base backups and WAL files may go, and deletes them, either by age
 * (prune_protection) or to gain disk space (make_room). Both work on a Catalog, which pairs the
 * names with the functions that delete them, so the same rules serve the local folder, listed from
 * disk, and the far folder, whose base backups come from its ledger. plan_keeping only computes;
 * apply_keeping carries its plan out. For the far folder the deleted names gather in Gone, and the
 * ledger is changed once after the deletions. WAL is cut by one limit throughout: the lowest start
 * segment among the base backups that stay.
 */
#include "core/protection/keeping.hpp"

#include <algorithm>
#include <set>
#include <system_error>

#include "base/text.hpp"
#include "core/common/log.hpp"
#include "core/folders/archive_names.hpp"
#include "core/folders/backup_label.hpp"
#include "platform/platform.hpp"

namespace tarvik {
namespace fs = std::filesystem;
namespace {

// Whether the entry is a folder itself, not a link to one: pruning never follows a link.
bool real_folder(const fs::directory_entry& entry) {
    std::error_code ec;
    auto status = entry.symlink_status(ec);
    return !ec && fs::is_directory(status);
}

bool real_file(const fs::directory_entry& entry) {
    std::error_code ec;
    auto status = entry.symlink_status(ec);
    return !ec && fs::is_regular_file(status);
}

void remove_tree_logged(const fs::path& path, std::string_view what) {
    if (auto removed = platform::remove_tree(path); !removed) {
        log_warn("could not remove " + removed.error());
    } else {
        log_info(std::string(what) + path_text(path));
    }
}

void remove_file_logged(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) {
        log_warn("could not remove " + path_text(path) + ": " + platform::error_text(ec));
    }
}

// What keeping works on: a folder's base backups (oldest first, as given up when the disk is
// full) and WAL names, and how each is deleted.
struct Catalog {
    std::vector<BaseBackupEntry> bases;
    std::vector<std::string> wal_files;
    // The second argument is the start of the log line; the path is appended to it.
    std::function<void(const std::string&, std::string_view)> remove_base;
    std::function<void(const std::string&)> remove_wal;
};

Catalog folder_catalog(const fs::path& backup_folder) {
    fs::path wal = archive_folder(backup_folder);
    Catalog c;
    c.bases = list_base_backups(backup_folder);
    c.wal_files = list_wal_files(wal);
    // The folder is captured by value, so the functions stay valid after the arguments of
    // folder_catalog are gone.
    c.remove_base = [backup_folder](const std::string& name, std::string_view what) {
        remove_tree_logged(backup_folder / path_from_text(name), what);
    };
    c.remove_wal = [wal](const std::string& name) {
        remove_file_logged(wal / path_from_text(name));
    };
    return c;
}

// What left the far folder, for the ledger, which is changed once at the end.
struct Gone {
    std::vector<std::string> bases;
    std::vector<std::string> wal;
};

// The far folder's catalog from the ledger.
Catalog ledger_catalog(const fs::path& far_folder, const FarLedger& ledger, Gone& gone) {
    // The functions below hold `gone` by reference, so it must outlive the catalog; both callers
    // declare it first.
    fs::path wal = archive_folder(far_folder);
    Catalog c;
    c.bases = ledger_base_backups(far_folder, ledger);
    for (const auto& w : ledger.wal) {
        c.wal_files.push_back(w.name);
    }
    // A streamed part whose whole segment the ledger holds goes with it.
    for (const auto& name : list_wal_files(wal)) {
        auto parsed = wal_name(name);
        // The first 24 characters of a partial's name are its segment's name:
        // "000000010000000000000005.partial" is listed only if the ledger holds
        // "000000010000000000000005". Other partials are not in the catalog and so are never
        // deleted through it.
        if (parsed && parsed->kind == WalFileKind::Partial &&
            ledger.wal_file(name.substr(0, 24)) != nullptr) {
            c.wal_files.push_back(name);
        }
    }
    std::sort(c.wal_files.begin(), c.wal_files.end());
    c.remove_base = [far_folder, &gone](const std::string& name, std::string_view what) {
        remove_tree_logged(far_folder / path_from_text(name), what);
        gone.bases.push_back(name);
    };
    c.remove_wal = [wal, &gone](const std::string& name) {
        remove_file_logged(wal / path_from_text(name));
        // Or where the stream set it aside with a timeline the server's history left.
        const fs::path aside =
            wal / path_from_text(std::string(kAbandonedWalFolder)) / path_from_text(name);
        // A name can lie in the archive, in the aside folder or in both, so both places are
        // cleared before it is noted as gone.
        std::error_code ec;
        if (fs::is_regular_file(fs::symlink_status(aside, ec))) {
            remove_file_logged(aside);
        }
        gone.wal.push_back(name);
    };
    return c;
}

void forget_gone(const fs::path& ledger_file, const Gone& gone) {
    // Nothing left the folder, so the ledger is not written again.
    if (gone.bases.empty() && gone.wal.empty()) {
        return;
    }
    auto changed = change_far_ledger(ledger_file, [&](FarLedger& l) {
        for (const auto& name : gone.bases) {
            l.remove_base(name);
        }
        for (const auto& name : gone.wal) {
            l.remove_wal(name);
        }
    });
    if (!changed) {
        log_warn("the ledger of the backup folder could not be written: " + changed.error());
    }
}

// Deletes the WAL files that no base backup among `bases` needs.
void prune_wal(Catalog& c, const fs::path& wal, const std::vector<BaseBackupEntry>& bases) {
    std::optional<std::uint64_t> from;
    for (const auto& base : bases) {
        // A base backup with an unknown start might need any of the WAL, so nothing is deleted.
        if (!base.start) {
            return;
        }
        from = from ? std::min(*from, base.start->segment) : base.start->segment;
    }
    // No base backups at all give no limit, and without a limit no WAL is deleted.
    if (!from) {
        return;
    }
    std::size_t removed = 0;
    // With base backups starting at segments 40 and 52 the limit is 40: segment 39 goes, 40 stays.
    // History files stay whatever their age, as a restore needs them to follow a change of
    // timeline. Deleted names also leave the catalog, so the next round of make_room_in does not
    // delete and count them again.
    std::erase_if(c.wal_files, [&](const std::string& name) {
        auto parsed = wal_name(name);
        if (parsed && parsed->kind != WalFileKind::History && parsed->segment < *from) {
            c.remove_wal(name);
            ++removed;
            return true;
        }
        return false;
    });
    if (removed > 0) {
        log_info("pruned " + std::to_string(removed) + " WAL files in " + path_text(wal));
    }
}

} // namespace

// None when the label cannot be read. The base backup is still listed then, and while it is kept
// its unknown start stops the pruning of WAL.
std::optional<WalName> base_backup_start(const fs::path& base_backup) {
    auto start = read_backup_label(base_backup); // the restore's reader too
    if (!start) {
        return std::nullopt;
    }
    return WalName{WalFileKind::Segment, start->timeline, start->segment, 0};
}

std::vector<BaseBackupEntry> list_base_backups(const fs::path& backup_folder) {
    std::vector<BaseBackupEntry> out;
    std::error_code ec;
    fs::directory_iterator it(backup_folder, ec);
    // A folder that cannot be opened gives an empty list, and an error on the way ends the list
    // with what was found so far.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string name = path_text(it->path().filename());
        auto stamp = base_backup_stamp(name);
        if (!stamp || !real_folder(*it)) {
            continue;
        }
        out.push_back({name, *stamp, base_backup_start(it->path())});
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return out;
}

std::vector<std::string> list_wal_files(const fs::path& wal_folder) {
    std::vector<std::string> out;
    std::error_code ec;
    fs::directory_iterator it(wal_folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string name = path_text(it->path().filename());
        // The name alone is not enough: a folder or a link with a WAL name is left out and so
        // never offered for deletion.
        if (wal_name(name) && real_file(*it)) {
            out.push_back(std::move(name));
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A restore to a moment needs a base backup finished before it and the WAL from that backup's
// start on. So the window needs one base backup from before it as well: with 7 days and now the
// 20th, the window starts on the 13th, and of base backups of the 10th, 12th and 14th the 12th is
// the cover, the 14th lies inside and only the 10th goes.
KeepPlan plan_keeping(const std::vector<BaseBackupEntry>& bases,
                      const std::vector<std::string>& wal_files, std::chrono::sys_seconds now,
                      const std::optional<std::string>& fresh,
                      std::optional<std::chrono::sys_seconds> spare_before) {
    const auto window_start = now - kRestorableDays;
    // The last one taken before the damage was seen: the one to restore from.
    const BaseBackupEntry* spared = nullptr;
    for (const auto& base : bases) {
        // Strictly before: a base backup stamped at the very moment the damage was seen does not
        // count as taken before it.
        if (spare_before && base.stamp < *spare_before && (!spared || base.stamp > spared->stamp)) {
            spared = &base;
        }
    }
    // The newest base backup at or before the window's start: a restore to that start begins
    // from it.
    const BaseBackupEntry* cover = nullptr;
    for (const auto& base : bases) {
        if (base.stamp <= window_start && (!cover || base.stamp > cover->stamp)) {
            cover = &base;
        }
    }
    KeepPlan plan;
    std::vector<const BaseBackupEntry*> kept;
    for (const auto& base : bases) {
        // Any one reason is enough. `fresh` keeps the named base backup even if its stamp lies
        // outside the window, as after a change of the clock.
        bool keep = base.stamp >= window_start || &base == cover || &base == spared ||
                    (fresh && base.name == *fresh);
        if (keep) {
            kept.push_back(&base);
        } else {
            plan.base_backups.push_back(base.name);
        }
    }
    for (const auto* base : kept) {
        // The base backups already in the plan still go; only the WAL is left alone.
        if (!base->start) {
            // Its WAL cannot be told apart from older WAL: none is pruned.
            plan.wal_from.reset();
            return plan;
        }
        plan.wal_from =
            plan.wal_from ? std::min(*plan.wal_from, base->start->segment) : base->start->segment;
    }
    // No base backup is kept, so no start is known to measure the WAL by, and all of it stays.
    if (!plan.wal_from) {
        return plan;
    }
    for (const auto& name : wal_files) {
        auto parsed = wal_name(name);
        // The timeline is not compared, only the segment number: WAL of an older timeline from the
        // limit on stays, since a restore may have to pass through it.
        if (parsed && parsed->kind != WalFileKind::History && parsed->segment < *plan.wal_from) {
            plan.wal_files.push_back(name);
        }
    }
    return plan;
}

namespace {

void apply_keeping(Catalog& c, const fs::path& wal, std::chrono::system_clock::time_point now,
                   const std::optional<std::string>& fresh,
                   std::optional<std::chrono::sys_seconds> spare_before) {
    auto plan = plan_keeping(c.bases, c.wal_files, std::chrono::floor<std::chrono::seconds>(now),
                             fresh, spare_before);
    // Base backups go before their WAL. A stop in between leaves WAL that nothing needs, which a
    // later run can prune; the other order could leave a base backup without the WAL it starts
    // from.
    for (const auto& name : plan.base_backups) {
        c.remove_base(name, "pruned the base backup ");
    }
    for (const auto& name : plan.wal_files) {
        c.remove_wal(name);
    }
    if (!plan.wal_files.empty()) {
        log_info("pruned " + std::to_string(plan.wal_files.size()) + " WAL files in " +
                 path_text(wal));
    }
}

bool make_room_in(Catalog& c, const fs::path& backup_folder, std::uintmax_t needed,
                  const std::function<std::optional<std::uintmax_t>()>& free_bytes) {
    // The caller's measure replaces the disk's when given. None means the free space is not known.
    auto free_now = [&]() -> std::optional<std::uintmax_t> {
        if (free_bytes) {
            return free_bytes();
        }
        std::error_code ec;
        auto info = fs::space(backup_folder, ec);
        if (ec) {
            return std::nullopt;
        }
        return info.available;
    };
    auto bases = c.bases;
    for (;;) {
        auto available = free_now();
        // Unknown free space ends the loop too: nothing is deleted on a guess.
        if (!available || *available >= needed) {
            break;
        }
        // Each round takes one base backup off the list, so the loop ends here at the latest, even
        // when the deletions free no space.
        if (bases.size() <= kBaseBackupsKeptWhenFull) {
            break;
        }
        // Oldest first; the newest ones stay whatever the disk says.
        c.remove_base(bases.front().name,
                      "the backup disk is full: removed the oldest base backup ");
        // Taken off the list before prune_wal runs, so that its start no longer holds the limit
        // down and the WAL only it needed goes in the same round.
        bases.erase(bases.begin());
        prune_wal(c, archive_folder(backup_folder), bases);
    }
    // Measured again, since the loop may have stopped at the smallest number of base backups with
    // the disk still too full. Unknown space counts as enough here, and the caller goes on.
    auto available = free_now();
    return !available || *available >= needed;
}

} // namespace

void prune_protection(const fs::path& backup_folder, std::chrono::system_clock::time_point now,
                      const std::optional<std::string>& fresh,
                      std::optional<std::chrono::sys_seconds> spare_before) {
    auto c = folder_catalog(backup_folder);
    apply_keeping(c, archive_folder(backup_folder), now, fresh, spare_before);
}

bool make_room(const fs::path& backup_folder, std::uintmax_t needed,
               const std::function<std::optional<std::uintmax_t>()>& free_bytes) {
    auto c = folder_catalog(backup_folder);
    return make_room_in(c, backup_folder, needed, free_bytes);
}

std::vector<BaseBackupEntry> ledger_base_backups(const fs::path& far_folder,
                                                 const FarLedger& ledger) {
    std::vector<BaseBackupEntry> out;
    for (const auto& b : ledger.bases) {
        std::error_code ec;
        // An entry whose folder is not there must not count: as the cover of the window it would
        // let older base backups go that are really present.
        if (!fs::is_directory(fs::symlink_status(far_folder / path_from_text(b.name), ec))) {
            continue;
        }
        // The time here is the ledger's end of the backup, while list_base_backups takes the stamp
        // in the name. The order is the ledger's own, and make_room_in gives up the front one
        // first, so the ledger has to list the oldest first.
        out.push_back({b.name, b.ended,
                       WalName{WalFileKind::Segment, b.timeline, wal_segment_of(b.start_lsn), 0}});
    }
    return out;
}

void prune_far_protection(const fs::path& far_folder, const fs::path& ledger_file,
                          std::chrono::system_clock::time_point now,
                          const std::optional<std::string>& fresh,
                          std::optional<std::chrono::sys_seconds> spare_before) {
    auto ledger = far_ledger_snapshot(ledger_file);
    Gone gone;
    auto c = ledger_catalog(far_folder, *ledger, gone);
    // The catalog holds only what the ledger names, plus partials of segments it names, so files
    // of other origin in the far folder are left alone.
    apply_keeping(c, archive_folder(far_folder), now, fresh, spare_before);
    // Entries of base backups that never reached the far folder (or left it) are forgotten
    // once they are older than any the keeping would keep.
    const auto forget_before =
        std::chrono::floor<std::chrono::seconds>(now) - kRestorableDays - std::chrono::days(1);
    for (const auto& b : ledger->bases) {
        std::error_code ec;
        if (b.ended < forget_before &&
            !fs::exists(fs::symlink_status(far_folder / path_from_text(b.name), ec))) {
            gone.bases.push_back(b.name);
        }
    }
    forget_gone(ledger_file, gone);
}

bool make_room_far(const fs::path& far_folder, const fs::path& ledger_file, std::uintmax_t needed,
                   const std::function<std::optional<std::uintmax_t>()>& free_bytes) {
    auto ledger = far_ledger_snapshot(ledger_file);
    Gone gone;
    auto c = ledger_catalog(far_folder, *ledger, gone);
    bool room = make_room_in(c, far_folder, needed, free_bytes);
    // Done whether or not there is room now: what was deleted has to leave the ledger in either
    // case.
    forget_gone(ledger_file, gone);
    return room;
}

std::uintmax_t folder_size(const fs::path& folder) {
    std::uintmax_t total = 0;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Links are not counted, neither as files nor through the folders they point to, which the
        // iterator does not enter by default.
        if (real_file(*it)) {
            // An error code of its own, so that one file whose size cannot be read adds nothing
            // but does not end the walk, as `ec` would.
            std::error_code size_ec;
            auto size = it->file_size(size_ec);
            if (!size_ec) {
                total += size;
            }
        }
    }
    return total;
}

} // namespace tarvik
