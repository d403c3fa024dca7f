/*
 * Reads where a base backup's log begins from its label text. The file reader bounds the size,
 * loads the whole text and hands it to the parser, which goes line by line and passes the start
 * line to a helper that checks the position against the segment name beside it. A contradiction or
 * a malformed line of either kind it looks for voids the whole label; other lines are ignored.
 */
#include "core/folders/backup_label.hpp"

#include <charconv>
#include <fstream>
#include <string>
#include <system_error>

#include "base/text.hpp"
#include "core/folders/archive_names.hpp"

namespace tarvik {
namespace {

constexpr std::uintmax_t kLabelLimit = 64 * 1024;

// "<lsn> (file <segment>)"; the segment must be the one that holds the position.
std::optional<LabelStart> start_location(std::string_view rest) {
    auto space = rest.find(' ');
    auto lsn = parse_lsn(rest.substr(0, space));
    auto open = rest.find("(file ");
    auto close = rest.find(')');
    // 6 is the length of "(file "; a bracket closing before that point would make the length below
    // wrap around.
    if (!lsn || open == std::string_view::npos || close == std::string_view::npos ||
        close < open + 6) {
        return std::nullopt;
    }
    auto file = wal_name(rest.substr(open + 6, close - open - 6));
    // In "0/3000028 (file 000000010000000000000003)" both the position and the name give segment
    // 3, so they agree.
    if (!file || file->kind != WalFileKind::Segment || file->segment != wal_segment_of(*lsn)) {
        return std::nullopt;
    }
    return LabelStart{file->timeline, file->segment, *lsn};
}

} // namespace

std::optional<LabelStart> parse_backup_label(std::string_view text) {
    constexpr std::string_view kStart = "START WAL LOCATION: ";
    constexpr std::string_view kTimeline = "START TIMELINE: ";
    std::optional<LabelStart> out;
    std::optional<std::uint32_t> timeline;
    for (auto piece : split_lines(text)) {
        const std::string line = trim(piece);
        const std::string_view l(line);
        if (starts_with(l, kStart)) {
            if (out) {
                return std::nullopt;
            }
            out = start_location(l.substr(kStart.size()));
            if (!out) {
                return std::nullopt;
            }
        } else if (starts_with(l, kTimeline)) {
            auto value = l.substr(kTimeline.size());
            std::uint32_t t = 0;
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), t);
            // The number must reach the end of the line, so "1x" is refused, as is a second
            // timeline line.
            if (timeline || value.empty() || ec != std::errc() ||
                end != value.data() + value.size()) {
                return std::nullopt;
            }
            timeline = t;
        }
    }
    // Compared after the loop so that the two lines may come in either order. A label with no
    // timeline line still counts, using the timeline from the segment name.
    if (out && timeline && *timeline != out->timeline) {
        return std::nullopt;
    }
    return out;
}

std::optional<LabelStart> read_backup_label(const std::filesystem::path& base_backup) {
    const auto path = base_backup / "backup_label";
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    if (ec || size > kLabelLimit) {
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    std::string text(static_cast<std::size_t>(size), '\0');
    in.read(text.data(), static_cast<std::streamsize>(size));
    // A read that ends short sets the stream's fail state, so a file that shrank after its size
    // was taken is not parsed.
    if (!in) {
        return std::nullopt;
    }
    return parse_backup_label(text);
}

} // namespace tarvik
