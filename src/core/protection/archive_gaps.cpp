#include "core/protection/archive_gaps.hpp"

#include <charconv>
#include <cstdio>
#include <fstream>
#include <limits>
#include <set>

#include "base/text.hpp"

namespace tarvik {
namespace fs = std::filesystem;
namespace {

// A history file holds one line per switch; a few kilobytes at most.
constexpr std::size_t kHistoryLimit = 1024 * 1024;
constexpr std::uint64_t kNoEnd = std::numeric_limits<std::uint64_t>::max();

struct TimelineSpan {
    std::uint32_t timeline;
    std::uint64_t first; // segments, both inclusive
    std::uint64_t last;
};

std::string history_name(std::uint32_t timeline) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%08X.history", timeline);
    return buf;
}

// A parent timeline as a history line names it: decimal digits, 1 or more (0 is no timeline).
std::optional<std::uint32_t> history_parent(std::string_view text) {
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value == 0) {
        return std::nullopt;
    }
    return value;
}

// The spans of the timelines a restore follows up to `timeline`, oldest first, from its
// history file ("parent<TAB>switch LSN<TAB>reason" per line); none when it cannot be read.
std::optional<std::vector<TimelineSpan>>
timeline_spans(std::uint32_t timeline, const std::map<std::uint32_t, std::string>& histories) {
    std::vector<TimelineSpan> spans;
    std::uint64_t begin = 0;
    if (timeline > 1) {
        auto found = histories.find(timeline);
        if (found == histories.end()) {
            return std::nullopt;
        }
        for (auto line : split_lines(found->second)) {
            std::string trimmed = trim(line);
            std::string_view l(trimmed);
            if (l.empty() || l.front() == '#') {
                continue;
            }
            auto tab = l.find('\t');
            if (tab == std::string_view::npos) {
                return std::nullopt;
            }
            auto rest = l.substr(tab + 1);
            auto lsn = parse_lsn(rest.substr(0, rest.find('\t')));
            auto parent = history_parent(l.substr(0, tab));
            // The server lists the timelines before this one, in order, each switching off
            // no earlier than the one before: anything else is no history it wrote.
            const std::uint32_t previous = spans.empty() ? 0 : spans.back().timeline;
            if (!parent || !lsn || *parent <= previous || *parent >= timeline ||
                wal_segment_of(*lsn) < begin) {
                return std::nullopt;
            }
            std::uint64_t end = wal_segment_of(*lsn);
            spans.push_back({*parent, begin, end});
            begin = end;
        }
    }
    spans.push_back({timeline, begin, kNoEnd});
    return spans;
}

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
                                           const std::map<std::uint32_t, std::string>& histories) {
    const BaseBackupEntry* oldest = nullptr;
    for (const auto& base : bases) {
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
    for (const auto& [timeline, text] : histories) {
        newest = std::max(newest, timeline);
    }
    auto spans = timeline_spans(newest, histories);
    if (!spans) {
        std::string name = history_name(newest);
        return ArchiveGap{name, name, std::nullopt};
    }

    const std::uint64_t start = oldest->start->segment;
    std::uint64_t end = start;
    for (const auto& span : *spans) {
        if (auto it = present.find(span.timeline); it != present.end() && !it->second.empty()) {
            end = std::max(end, std::min(*it->second.rbegin(), span.last));
        }
    }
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
    // The timeline a restore reads a segment from: the newest span that holds it.
    auto timeline_of = [&](std::uint64_t segment) {
        for (auto span = spans->rbegin(); span != spans->rend(); ++span) {
            if (span->first <= segment && segment <= span->last) {
                return span->timeline;
            }
        }
        return spans->back().timeline;
    };
    std::optional<std::uint64_t> first_missing, last_missing;
    std::uint64_t expected = start;
    auto note_missing = [&](std::uint64_t from, std::uint64_t to) {
        if (!first_missing) {
            first_missing = from;
        }
        last_missing = to;
    };
    for (auto segment : covered) {
        if (segment > expected) {
            note_missing(expected, segment - 1);
        }
        expected = segment + 1;
    }
    if (expected <= end) {
        note_missing(expected, end);
    }
    if (!first_missing) {
        return std::nullopt;
    }
    ArchiveGap gap;
    gap.first_missing = wal_segment_name(timeline_of(*first_missing), *first_missing);
    gap.last_missing = wal_segment_name(timeline_of(*last_missing), *last_missing);
    for (const auto& base : bases) {
        if (base.start && base.start->segment > *last_missing &&
            (!gap.holds_again_from || base.stamp < *gap.holds_again_from)) {
            gap.holds_again_from = base.stamp;
        }
    }
    return gap;
}

std::optional<ArchiveGap> check_archive_gaps(const fs::path& backup_folder) {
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
        if (in.bad()) {
            continue;
        }
        histories[parsed->timeline] = std::move(text);
    }
    return find_archive_gap(list_base_backups(backup_folder), files, histories);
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
