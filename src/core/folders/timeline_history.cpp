#include "core/folders/timeline_history.hpp"

#include <charconv>
#include <string_view>
#include <system_error>

#include "base/text.hpp"
#include "core/folders/archive_names.hpp"

namespace tarvik {

namespace {

// A parent timeline as a history line names it: decimal digits, 1 or more (0 is no timeline).
std::optional<std::uint32_t> history_parent(std::string_view text) {
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value == 0) {
        return std::nullopt;
    }
    return value;
}

} // namespace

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
            // The server lists the timelines before this one in order, each a whole number of
            // 1 or more written in digits, each switching off no earlier than the one before:
            // anything else is no history it wrote.
            auto parent = history_parent(l.substr(0, tab));
            const std::uint32_t previous = spans.empty() ? 0 : spans.back().timeline;
            if (!parent || !lsn || *parent <= previous || *parent >= timeline || *lsn < last_lsn) {
                return std::nullopt;
            }
            std::uint64_t end = wal_segment_of(*lsn);
            spans.push_back({*parent, begin, end, *lsn});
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
