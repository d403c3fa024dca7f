/*
 * Finds the stretch of WAL segments absent between the oldest base backup's start and the newest
 * archived segment on the followed timelines. check_archive_gaps gathers the file names and
 * history texts from the disk and hands them to find_archive_gap, which touches no files;
 * archive_gap_text puts its result into words. Segments are compared as plain numbers across
 * timelines, and get a timeline again only when the result's file names are built.
 */
#include "core/protection/archive_gaps.hpp"

#include <charconv>
#include <cstdio>
#include <fstream>
#include <limits>
#include <set>

#include "base/text.hpp"
#include "core/folders/timeline_history.hpp"

namespace tarvik {
namespace fs = std::filesystem;
namespace {

// A history file holds one line per switch; a few kilobytes at most.
constexpr std::size_t kHistoryLimit = 1024 * 1024;

// Eight upper-case hex digits: timeline 10 gives "0000000A.history".
std::string history_name(std::uint32_t timeline) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%08X.history", timeline);
    return buf;
}

// Seconds are dropped, not rounded: 14:05:59 reads "14:05 UTC".
std::string utc_text(std::chrono::sys_seconds when) {
    using namespace std::chrono;
    auto day = floor<days>(when);
    year_month_day date(day);
    hh_mm_ss<seconds> time(when - day);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d UTC", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()));
    return buf;
}

} // namespace

std::optional<ArchiveGap> find_archive_gap(const std::vector<BaseBackupEntry>& bases,
                                           const std::vector<std::string>& wal_files,
                                           const std::map<std::uint32_t, std::string>& histories,
                                           std::optional<std::uint32_t> current) {
    const BaseBackupEntry* oldest = nullptr;
    for (const auto& base : bases) {
        // Base backups without a known start are passed over; when none has one, there is no point
        // to check from and no gap is reported.
        if (base.start && (!oldest || base.start->segment < oldest->start->segment)) {
            oldest = &base;
        }
    }
    if (!oldest) {
        return std::nullopt;
    }
    std::map<std::uint32_t, std::set<std::uint64_t>> present;
    std::uint32_t newest = oldest->start->timeline;
    for (const auto& name : wal_files) {
        auto parsed = wal_name(name);
        if (parsed && parsed->kind == WalFileKind::Segment) {
            present[parsed->timeline].insert(parsed->segment);
            newest = std::max(newest, parsed->timeline);
        }
    }
    // The timeline the server runs on; without it the newest that holds WAL. A history file
    // alone is a restore that was undone: it is kept, but the archive does not follow it.
    if (current) {
        newest = *current;
    }
    // Without spans there is no path to check segments against, so the history file itself is
    // named as both ends of the gap.
    auto spans = timeline_spans(newest, histories);
    if (!spans) {
        std::string name = history_name(newest);
        return ArchiveGap{name, name, std::nullopt};
    }

    const std::uint64_t start = oldest->start->segment;
    std::uint64_t end = start;
    // Segments past a timeline's switch do not count: when its span ends at 7 and its newest file
    // is 9, it moves the end to 7 at most.
    for (const auto& span : *spans) {
        if (auto it = present.find(span.timeline); it != present.end() && !it->second.empty()) {
            end = std::max(end, std::min(*it->second.rbegin(), span.last));
        }
    }
    // One ordered set for all spans, so a segment archived on two timelines counts once and the
    // walk below sees ascending numbers.
    std::set<std::uint64_t> covered;
    for (const auto& span : *spans) {
        auto it = present.find(span.timeline);
        if (it == present.end()) {
            continue;
        }
        for (auto s = it->second.lower_bound(std::max(start, span.first));
             s != it->second.end() && *s <= span.last && *s <= end; ++s) {
            covered.insert(*s);
        }
    }
    auto timeline_of = [&](std::uint64_t segment) { return tarvik::timeline_of(*spans, segment); };
    std::optional<std::uint64_t> first_missing, last_missing;
    std::uint64_t expected = start;
    auto note_missing = [&](std::uint64_t from, std::uint64_t to) {
        if (!first_missing) {
            first_missing = from;
        }
        last_missing = to;
    };
    // The result runs from the first hole to the last, whatever lies between. With start 5, end 9
    // and 5, 7, 9 covered, the holes 6 and 8 are reported as 6 to 8, though 7 is there.
    for (auto segment : covered) {
        if (segment > expected) {
            note_missing(expected, segment - 1);
        }
        expected = segment + 1;
    }
    // A hole at the very end is possible because the end may be a capped one: files 5, 6 and 9 in
    // a span ending at 7 give end 7, which is not covered.
    if (expected <= end) {
        note_missing(expected, end);
    }
    if (!first_missing) {
        return std::nullopt;
    }
    ArchiveGap gap;
    gap.first_missing = wal_segment_name(timeline_of(*first_missing), *first_missing);
    gap.last_missing = wal_segment_name(timeline_of(*last_missing), *last_missing);
    // A base backup starting in the last missing segment still needs it, hence the strict
    // comparison. The earliest stamp wins whatever the list's order.
    for (const auto& base : bases) {
        if (base.start && base.start->segment > *last_missing &&
            (!gap.holds_again_from || base.stamp < *gap.holds_again_from)) {
            gap.holds_again_from = base.stamp;
        }
    }
    return gap;
}

std::optional<ArchiveGap> check_archive_gaps(const fs::path& backup_folder,
                                             std::optional<std::uint32_t> current) {
    fs::path wal = archive_folder(backup_folder);
    auto files = list_wal_files(wal);
    std::map<std::uint32_t, std::string> histories;
    for (const auto& name : files) {
        auto parsed = wal_name(name);
        if (!parsed || parsed->kind != WalFileKind::History) {
            continue;
        }
        std::ifstream in(wal / path_from_text(name), std::ios::binary);
        std::string text(kHistoryLimit, '\0');
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        text.resize(static_cast<std::size_t>(in.gcount()));
        // A file shorter than the buffer sets the stream's fail bit, so only bad() tells a real
        // read error here.
        if (in.bad()) {
            continue;
        }
        histories[parsed->timeline] = std::move(text);
    }
    return find_archive_gap(list_base_backups(backup_folder), files, histories, current);
}

std::string archive_gap_text(const ArchiveGap& gap) {
    std::string missing = gap.first_missing == gap.last_missing
                              ? gap.first_missing
                              : gap.first_missing + " to " + gap.last_missing;
    std::string text =
        "The WAL archive misses " + missing + ", so a restore cannot pass that point. ";
    if (gap.holds_again_from) {
        text += "Protection holds again from the base backup of " +
                utc_text(*gap.holds_again_from) + ".";
    } else {
        text += "Protection holds again from the next base backup.";
    }
    return text;
}

} // namespace tarvik
