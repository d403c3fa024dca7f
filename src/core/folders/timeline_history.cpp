#include "core/folders/timeline_history.hpp"

#include <cstdio>
#include <string_view>

#include "base/text.hpp"
#include "core/folders/archive_names.hpp"

namespace tarvik {

std::optional<std::vector<TimelineSpan>>
timeline_spans(std::uint32_t timeline, const std::map<std::uint32_t, std::string>& histories) {
    if (timeline == 0) {
        return std::nullopt;
    }
    std::vector<TimelineSpan> spans;
    std::uint64_t begin = 0;
    std::uint64_t last_lsn = 0;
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
            unsigned parent = 0;
            if (std::sscanf(std::string(l.substr(0, tab)).c_str(), "%u", &parent) != 1 || !lsn ||
                parent == 0 || parent >= timeline || *lsn < last_lsn) {
                return std::nullopt;
            }
            std::uint64_t end = wal_segment_of(*lsn);
            spans.push_back({parent, begin, end, *lsn});
            begin = end;
            last_lsn = *lsn;
        }
    }
    spans.push_back({timeline, begin, kNoSwitch, kNoSwitch});
    return spans;
}

std::uint32_t timeline_of(const std::vector<TimelineSpan>& spans, std::uint64_t segment) {
    for (auto span = spans.rbegin(); span != spans.rend(); ++span) {
        if (span->first <= segment && segment <= span->last) {
            return span->timeline;
        }
    }
    return spans.empty() ? 0 : spans.back().timeline;
}

bool on_chain(const std::vector<TimelineSpan>& spans, std::uint32_t timeline, std::uint64_t lsn) {
    for (const auto& span : spans) {
        if (span.timeline == timeline && lsn < span.switch_lsn) {
            return true;
        }
    }
    return false;
}

} // namespace tarvik
