/*
 * Turns the contents of the two backup folders into a plan for a restore to a moment. Reading ends
 * with read_archives, which needs the result of archive_trust and fills an ArchiveView;
 * moment_bounds and plan_point_in_time then work from that view alone, so they describe the
 * folders as they were when read. Both take the same path: the timeline's history becomes spans,
 * base_on_chain picks a starting backup, segments_from keeps one entry per segment on those spans,
 * and reach_from walks them to the first hole. A file that fails its checks is left out, while a
 * plan that cannot be made returns a failure worded for the user.
 */
#include "core/restore/point_in_time_plan.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <system_error>
#include <tuple>

#include "base/clock_range.hpp"
#include "base/local_time.hpp"
#include "base/text.hpp"
#include "core/folders/archive_names.hpp"
#include "core/folders/backup_folders.hpp"
#include "core/folders/backup_label.hpp"
#include "core/folders/far_ledger.hpp"
#include "core/folders/timeline_history.hpp"
#include "core/protection/far_ledger_rebuild.hpp"
#include "core/protection/keeping.hpp"
#include "platform/platform.hpp"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using std::chrono::sys_seconds;

// Room beyond the base backup's own size: the segments being replayed and what the server
// writes while it starts.
constexpr std::uintmax_t kReplayRoom = 4 * kWalSegmentSize;

// Uses the overload that does not throw, so a file that vanishes between the listing and this call
// gives no value, and read_folder skips it instead of losing the whole scan.
std::optional<sys_seconds> written_at(const fs::path& path) {
    std::error_code ec;
    auto when = fs::last_write_time(path, ec);
    if (ec) {
        return std::nullopt;
    }
    return file_time_seconds(when); // a share's writer may set any time
}

std::string when_text(sys_seconds when) {
    auto local = platform::to_local_time(std::chrono::system_clock::time_point(when));
    return local ? format_local_time_seconds(*local) : std::string("an unknown time");
}

// Gives an empty string for a file that is over 64 KiB or whose size cannot be read. The last
// resize cuts the text to what was really read, in case the file shrank after its size was taken.
std::string read_small_file(const fs::path& path) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (ec || size > 64 * 1024) {
        return {};
    }
    std::ifstream in(path, std::ios::binary);
    std::string text(size, '\0');
    in.read(text.data(), static_cast<std::streamsize>(size));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

// Working state of one read_archives call: the folder readers fill it, then the end times in the
// map are matched to the bases before those move into the view.
struct Backups {
    std::vector<BaseBackupSeen> bases;
    // The ".backup" files: (timeline, segment, offset) -> when archived.
    std::map<std::tuple<std::uint32_t, std::uint64_t, std::uint32_t>, sys_seconds> ends;
};

void read_folder(ArchiveView& view, Backups& backups, const fs::path& folder, ArchivePlace place) {
    std::error_code ec;
    // With the error code overloads a missing folder acts like an empty one, and an error midway
    // ends the loop but keeps the entries already read. The second loop's constructor sets ec
    // afresh, so trouble in the archive folder does not stop the search for base backups.
    for (auto it = fs::directory_iterator(archive_folder(folder), ec);
         !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec)) {
            continue;
        }
        auto name = wal_name(path_text(it->path().filename()));
        auto when = written_at(it->path());
        if (!name || !when) {
            continue;
        }
        if (name->kind == WalFileKind::History) {
            // The first text kept wins. As the local folder is read before the far one, the same
            // test in read_far_folder leaves a local history in place.
            if (!view.histories.contains(name->timeline)) {
                view.histories.emplace(name->timeline, read_small_file(it->path()));
            }
        } else if (name->kind == WalFileKind::Segment || name->kind == WalFileKind::Partial) {
            view.segments.push_back(
                {place, name->timeline, name->segment, *when, name->kind == WalFileKind::Partial});
        } else if (name->kind == WalFileKind::Backup) {
            auto key = std::make_tuple(name->timeline, name->segment, name->offset);
            auto [at, added] = backups.ends.emplace(key, *when);
            if (!added) {
                at->second = std::min(at->second, *when);
            }
        }
    }
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        std::error_code type_ec;
        auto name = path_text(it->path().filename());
        if (!base_backup_stamp(name) || !it->is_directory(type_ec)) {
            continue;
        }
        // Both files are required: the label gives the timeline and start position that tie the
        // backup to its WAL, and the manifest's time is the first value for its end, which
        // read_archives may replace.
        auto start = read_backup_label(it->path());
        auto manifest_time = written_at(it->path() / "backup_manifest");
        if (!start || !manifest_time) {
            continue; // not a base backup the program made and checked
        }
        BaseBackupSeen seen;
        seen.place = place;
        seen.name = name;
        seen.path = it->path();
        seen.timeline = start->timeline;
        seen.start_segment = start->segment;
        seen.start_lsn = start->lsn;
        seen.ended = *manifest_time;
        seen.size = folder_size(it->path());
        backups.bases.push_back(seen);
        // Remembered for the end time, looked up once every ".backup" file is known.
        backups.ends.emplace(
            std::make_tuple(start->timeline, start->segment,
                            static_cast<std::uint32_t>(start->lsn % kWalSegmentSize)),
            sys_seconds::max());
    }
}

// The far folder, as far as the ledger names what it holds.
void read_far_folder(ArchiveView& view, Backups& backups, const fs::path& folder,
                     const ArchiveTrust& trust) {
    if (!trust.ledger) {
        return;
    }
    const FarLedger& ledger = *trust.ledger;
    // Streamed parts are set aside because a directory is listed in no particular order: the whole
    // segment that a part must follow may only turn up later in the loop.
    std::vector<SegmentSeen> partials;
    std::error_code ec;
    for (auto it = fs::directory_iterator(archive_folder(folder), ec);
         !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code type_ec;
        // is_regular_file follows links, so a link to a regular file would pass it; the second
        // test is what keeps links out.
        if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) {
            continue;
        }
        const std::string file = path_text(it->path().filename());
        auto name = wal_name(file);
        if (!name) {
            continue;
        }
        if (name->kind == WalFileKind::Partial) {
            partials.push_back({ArchivePlace::Far, name->timeline, name->segment, {}, true});
            continue;
        }
        const LedgerWal* known = ledger.wal_file(file);
        std::error_code history_ec;
        // A history whose size differs from the ledger's falls through to the next test, which
        // drops it along with everything else that is not a whole segment. The far folder's
        // ".backup" files go the same way, since the end of a far base comes from the ledger.
        if (name->kind == WalFileKind::History && known != nullptr &&
            it->file_size(history_ec) == known->size && !history_ec) {
            if (!view.histories.contains(name->timeline)) {
                view.histories.emplace(name->timeline, read_small_file(it->path()));
            }
            continue;
        }
        std::error_code size_ec;
        if (name->kind != WalFileKind::Segment || known == nullptr ||
            it->file_size(size_ec) != known->size || size_ec) {
            continue;
        }
        // The time is the ledger's, not the file's own, so a changed modification time in the far
        // folder has no effect on the plan.
        view.segments.push_back(
            {ArchivePlace::Far, name->timeline, name->segment, known->archived, false});
    }
    // A streamed part counts right after a segment that counts, and claims no later time.
    for (auto& part : partials) {
        // The view already holds the local segments, so a far part may follow a whole local one: a
        // part of segment 8 counts if a whole segment 7 of the same timeline is in either list.
        // The break must come straight after push_back, which can move the vector's storage and
        // leave this loop's iterators invalid; it also keeps the part from being added twice when
        // both folders hold segment 7.
        for (const auto& s : view.segments) {
            if (s.timeline == part.timeline && s.segment + 1 == part.segment && !s.partial) {
                part.archived = std::max(part.archived, s.archived);
                view.segments.push_back(part);
                break;
            }
        }
    }
    for (const auto& known : ledger.bases) {
        // Without a known cluster identifier no far base backup is accepted, though far segments
        // and histories still are.
        if (!trust.system_identifier || known.system_identifier != *trust.system_identifier) {
            continue; // another cluster's: never restored from
        }
        const fs::path base = folder / path_from_text(known.name);
        std::error_code type_ec;
        // symlink_status looks at the entry itself, so a link that points to a directory is not
        // taken for a base backup.
        if (!fs::is_directory(fs::symlink_status(base, type_ec))) {
            continue;
        }
        auto sha = file_sha256(base / "backup_manifest", 256ull * 1024 * 1024);
        if (!sha || *sha != known.manifest_sha256) {
            continue;
        }
        BaseBackupSeen seen;
        seen.place = ArchivePlace::Far;
        seen.name = known.name;
        seen.path = base;
        seen.timeline = known.timeline;
        seen.start_segment = wal_segment_of(known.start_lsn);
        seen.start_lsn = known.start_lsn;
        seen.ended = known.ended;
        seen.size = folder_size(base);
        backups.bases.push_back(seen);
    }
}

// A segment on the chain: when it was archived, whether only its streamed part is there, and
// the folder that holds it.
struct SegmentAt {
    sys_seconds archived{};
    bool partial = false;
    ArchivePlace place = ArchivePlace::Local;
    std::uint32_t timeline = 0;
};

// Segment number -> the segment as the replay along `spans` reads it: each from the timeline
// the history says it lies on, never from one the history left. A whole segment in either
// folder wins over a streamed part; of two alike, the local one.
std::map<std::uint64_t, SegmentAt> segments_from(const ArchiveView& view,
                                                 const std::vector<TimelineSpan>& spans) {
    std::map<std::uint64_t, SegmentAt> out;
    for (const auto& s : view.segments) {
        // Two timelines can each have a segment of the same number. This test lets through only
        // the one the history uses, so entries that meet in the map below share a timeline.
        if (s.timeline != timeline_of(spans, s.segment)) {
            continue;
        }
        SegmentAt seen{s.archived, s.partial, s.place, s.timeline};
        auto [at, added] = out.emplace(s.segment, seen);
        if (added) {
            continue;
        }
        // The two branches give the same choice of place whichever folder came first. The case
        // left over, a streamed part arriving after a whole segment, changes nothing.
        if (at->second.partial && !s.partial) {
            at->second = seen;
        } else if (at->second.partial == s.partial) {
            at->second.archived = std::max(at->second.archived, s.archived);
            if (s.place == ArchivePlace::Local) {
                at->second.place = ArchivePlace::Local;
            }
        }
    }
    return out;
}

// The segments from `first` on without a gap: the last one and when it was archived. A
// streamed part ends the run: what follows it in the WAL is not in the file.
struct Reach {
    std::uint64_t last = 0;
    sys_seconds archived{};
    bool any = false;
    bool gap_after = false; // later segments exist beyond a missing one
};
Reach reach_from(const std::map<std::uint64_t, SegmentAt>& segments, std::uint64_t first) {
    Reach r;
    auto it = segments.find(first);
    std::uint64_t expected = first;
    for (; it != segments.end() && it->first == expected; ++it, ++expected) {
        r.any = true;
        r.last = it->first;
        // Takes the latest time seen, not the last segment's, because archive times need not rise
        // with segment numbers.
        r.archived = std::max(r.archived, it->second.archived);
        if (it->second.partial) {
            // Steps past the part before leaving. Otherwise the iterator would still point at it,
            // and the test below would report a gap in an archive that simply ends with a streamed
            // part.
            ++it;
            break;
        }
    }
    // With segments 5, 6, 7 and 9 and a start of 5, the walk stops at 9, so last is 7 and a gap is
    // reported. If the start itself is missing, find gives end(), and the second half looks for a
    // higher number instead: 9 alone would be a gap, 4 alone would not.
    r.gap_after =
        it != segments.end() || (!r.any && !segments.empty() && segments.rbegin()->first > first);
    return r;
}

} // namespace

ArchiveTrust archive_trust(const fs::path& ledger_file, const fs::path& data_dir,
                           const fs::path& local_folder) {
    ArchiveTrust trust;
    trust.ledger = far_ledger_snapshot(ledger_file);
    trust.system_identifier = shop_system_identifier(data_dir, local_folder);
    // Taking back() as the newest relies on the ledger listing its base backups oldest first.
    if (!trust.system_identifier && !trust.ledger->bases.empty()) {
        trust.system_identifier = trust.ledger->bases.back().system_identifier;
    }
    return trust;
}

ArchiveView read_archives(const fs::path& local_folder, const std::optional<fs::path>& far_folder,
                          const ArchiveTrust& trust) {
    ArchiveView view;
    Backups backups;
    // The local folder must be read first: its histories take precedence, and read_far_folder
    // checks streamed parts against the whole segments found here.
    read_folder(view, backups, local_folder, ArchivePlace::Local);
    if (far_folder && !same_folder(local_folder, *far_folder)) {
        read_far_folder(view, backups, *far_folder, trust);
    }
    for (auto& b : backups.bases) {
        if (b.place == ArchivePlace::Far) {
            continue; // its end is the ledger's
        }
        // The maximum time is read_folder's mark for a base with no ".backup" file. Skipping it
        // leaves that base with its manifest's time; copying it would put the end after every
        // possible target.
        for (const auto& [key, when] : backups.ends) {
            if (std::get<0>(key) == b.timeline && std::get<1>(key) == b.start_segment &&
                when != sys_seconds::max()) {
                b.ended = when;
            }
        }
    }
    // base_on_chain depends on this order: it takes the last match as the newest, which works
    // because the names carry the stamp, and expects the local copy ahead of a far one of the same
    // name.
    std::sort(backups.bases.begin(), backups.bases.end(),
              [](const BaseBackupSeen& a, const BaseBackupSeen& b) {
                  if (a.name != b.name) {
                      return a.name < b.name;
                  }
                  return a.place == ArchivePlace::Local && b.place == ArchivePlace::Far;
              });
    view.base_backups = std::move(backups.bases);
    return view;
}

// Starts at 1 because the first timeline has no history file, so an empty view also gives 1. With
// histories for 2 and 3 but segments and bases only on 1 and 2, the answer is 2.
std::uint32_t newest_timeline_with_wal(const ArchiveView& view) {
    // A timeline whose history is not there cannot be followed at all.
    std::uint32_t newest = 1;
    auto note = [&](std::uint32_t timeline) {
        if (timeline > newest && view.histories.contains(timeline)) {
            newest = timeline;
        }
    };
    for (const auto& b : view.base_backups) {
        note(b.timeline);
    }
    for (const auto& s : view.segments) {
        note(s.timeline);
    }
    return newest;
}

namespace {

// The newest base backup on the history that ended by `target` (any, without one); of the
// same base backup in both folders, the local copy (listed first), which is read faster and
// is there when the far one is not.
const BaseBackupSeen* base_on_chain(const ArchiveView& view, const std::vector<TimelineSpan>& spans,
                                    std::optional<sys_seconds> target) {
    const BaseBackupSeen* base = nullptr;
    // Later matches replace earlier ones, except a second copy under the name already chosen. If
    // the local copy was passed over, for instance because its recorded end lies after the target,
    // the far copy can still be taken.
    for (const auto& b : view.base_backups) {
        if (on_chain(spans, b.timeline, b.start_lsn) && (!target || b.ended <= *target) &&
            !(base != nullptr && base->name == b.name)) {
            base = &b;
        }
    }
    return base;
}

// Eight upper-case hexadecimal digits, so timeline 10 gives "0000000A.history".
std::string history_file_name(std::uint32_t timeline) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%08X.history", timeline);
    return buf;
}

} // namespace

MomentBounds moment_bounds(const ArchiveView& view, std::optional<std::uint32_t> timeline) {
    MomentBounds out;
    auto spans =
        timeline_spans(timeline ? *timeline : newest_timeline_with_wal(view), view.histories);
    if (!spans) {
        return out;
    }
    for (const auto& b : view.base_backups) {
        if (on_chain(*spans, b.timeline, b.start_lsn)) {
            // Compares every end time instead of taking the first base, as the list is ordered by
            // name and not by end.
            out.oldest = out.oldest ? std::min(*out.oldest, b.ended) : b.ended;
        }
    }
    const BaseBackupSeen* newest = base_on_chain(view, *spans, std::nullopt);
    if (newest == nullptr) {
        return out;
    }
    auto reach = reach_from(segments_from(view, *spans), newest->start_segment);
    if (reach.any) {
        // The larger value keeps the upper bound from falling before the end of the base it starts
        // from. With no segment at the base's start it stays unset, even though oldest may have a
        // value.
        out.protected_up_to = std::max(reach.archived, newest->ended);
    }
    return out;
}

Result<PointInTimePlan> plan_point_in_time(const ArchiveView& view,
                                           std::optional<sys_seconds> target,
                                           std::optional<std::uint32_t> timeline_given) {
    if (view.base_backups.empty()) {
        return fail("There is no base backup to restore from in the local or the far backup "
                    "folder.");
    }
    const std::uint32_t timeline =
        timeline_given ? *timeline_given : newest_timeline_with_wal(view);
    auto spans = timeline_spans(timeline, view.histories);
    if (!spans) {
        return fail("The archive lacks " + history_file_name(timeline) +
                    ", the history of the timeline the server runs on, in the local and in the "
                    "far backup folder.");
    }
    const BaseBackupSeen* base = base_on_chain(view, *spans, target);
    if (base == nullptr) {
        // Separates two reasons for finding no base: none lies on this history, or each one that
        // does ended after the target. The second can only happen when a target was given.
        const BaseBackupSeen* oldest = nullptr;
        for (const auto& b : view.base_backups) {
            if (on_chain(*spans, b.timeline, b.start_lsn) && (!oldest || b.ended < oldest->ended)) {
                oldest = &b;
            }
        }
        if (oldest == nullptr) {
            return fail("No base backup lies on the history of the timeline the server runs on "
                        "(" +
                        std::to_string(timeline) + "); the next backup makes one.");
        }
        return fail("The oldest base backup ended at " + when_text(oldest->ended) +
                    "; the database cannot be brought back to a moment before that.");
    }
    auto segments = segments_from(view, *spans);
    auto reach = reach_from(segments, base->start_segment);
    // From here on reach.last is a real segment number, which the gap text and finish both rely
    // on.
    if (!reach.any) {
        return fail("The archive lacks the first piece of the write-ahead log the base backup of " +
                    when_text(base->ended) + " needs (" +
                    wal_segment_name(base->timeline, base->start_segment) +
                    "), in the local and in the far backup folder.");
    }
    PointInTimePlan plan;
    plan.base = *base;
    plan.timeline = timeline;
    plan.bytes_needed = base->size + kReplayRoom;
    const std::string gap_text =
        "The archive has a gap: " +
        wal_segment_name(timeline_of(*spans, reach.last + 1), reach.last + 1) +
        " is in neither backup folder, so the database can be brought "
        "back only up to " +
        when_text(reach.archived) + ".";
    // Completes the plan up to `last`. Callers pass a segment inside the unbroken run, so the loop
    // over the map meets no hole. Timeline 1 is left out of the histories because it has none.
    auto finish = [&](std::uint64_t last) {
        plan.last_segment = last;
        for (const auto& span : *spans) {
            if (span.timeline > 1) {
                plan.files.push_back({ArchivePlace::Local, history_file_name(span.timeline)});
            }
        }
        for (auto it = segments.find(base->start_segment);
             it != segments.end() && it->first <= last; ++it) {
            auto name = wal_segment_name(it->second.timeline, it->first);
            plan.files.push_back({it->second.place, it->second.partial ? name + ".partial" : name});
            plan.reaches = std::max(plan.reaches, it->second.archived);
        }
        return plan;
    };
    if (target) {
        // Looks for the first segment archived at or after the target, as changes made before the
        // target but still missing from earlier segments are in it. With archive times 10:00,
        // 10:05 and 10:10 and a target of 10:03, the replay ends with the second segment. A gap
        // further on does not matter then, which is why it is tested only after this loop.
        for (auto it = segments.find(base->start_segment); it != segments.end(); ++it) {
            if (it->first > reach.last) {
                break;
            }
            if (it->second.archived >= *target) {
                plan.target = target;
                return finish(it->first);
            }
        }
        if (reach.gap_after) {
            return fail(gap_text);
        }
        // Everything the archive holds was written before the moment.
    }
    // Reached with a gap only when no target was given: the latest moment lies beyond the hole, so
    // the plan is refused instead of quietly stopping short. A target later than the whole archive
    // also ends up below, with plan.target left empty to mean the latest moment.
    if (reach.gap_after) {
        return fail(gap_text);
    }
    return finish(reach.last);
}

Status check_free_space(const PointInTimePlan& plan, std::uintmax_t free_bytes) {
    if (free_bytes >= plan.bytes_needed) {
        return {};
    }
    // Rounds up to whole units of 1,048,576 bytes: one byte shows as 1 MB, and 1,048,577 bytes
    // show as 2 MB.
    auto mb = [](std::uintmax_t b) { return std::to_string((b + (1 << 20) - 1) >> 20) + " MB"; };
    return fail("The data folder's disk has " + mb(free_bytes) + " free; the restored copy needs " +
                mb(plan.bytes_needed) + ".");
}

} // namespace tarvik
