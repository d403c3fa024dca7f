// The history of a timeline, as its ".history" file in the archive tells it: the timelines a
// restore or the gap check follows to reach it, each with the part of the WAL read from it.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarvik {

inline constexpr std::uint64_t kNoSwitch = std::numeric_limits<std::uint64_t>::max();

struct TimelineSpan {
    std::uint32_t timeline = 0;
    std::uint64_t first = 0; // segments, both inclusive
    std::uint64_t last = kNoSwitch;
    // Where the next timeline branched off (the WAL position); kNoSwitch for the last one.
    std::uint64_t switch_lsn = kNoSwitch;
};

// The spans of the timelines up to `timeline`, oldest first, from its history file
// ("parent<TAB>switch LSN<TAB>reason" per line) in `histories` (the files' text by
// timeline); none when it is missing or cannot be read (a parent of 0, a switch that goes
// back).
std::optional<std::vector<TimelineSpan>>
timeline_spans(std::uint32_t timeline, const std::map<std::uint32_t, std::string>& histories);

// The timeline a segment is read from: the newest span that holds it.
std::uint32_t timeline_of(const std::vector<TimelineSpan>& spans, std::uint64_t segment);

// Whether WAL written at `lsn` on `timeline` lies on the chain: the timeline is in it and the
// position comes before its switch.
bool on_chain(const std::vector<TimelineSpan>& spans, std::uint32_t timeline, std::uint64_t lsn);

} // namespace tarvik
