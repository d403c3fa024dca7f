/*
 * Turns the file names of a write-ahead log archive and of base backup folders into values, and
 * values back into names. Segment, partial and backup names share one parser for their 24 leading
 * digits, which yields a timeline and one running segment number; the writing side splits that
 * number again with the same constant. Log positions map to the same numbering, so a position can
 * be matched with the file that holds it. Base backup stamps go through the dump name functions,
 * so both kinds of name follow one date format. Text that does not fit gives nothing.
 */
#include "core/folders/archive_names.hpp"

#include <cstdio>

#include "base/text.hpp"
#include "core/folders/backup_folders.hpp"

namespace tarvik {
namespace {

// 4 GiB divided by 16 MiB is 256, so the last eight digits of a segment name run from 00000000 to
// 000000FF.
constexpr std::uint64_t kSegmentsPerLog = 0x100000000ull / kWalSegmentSize;
constexpr std::string_view kBasePrefix = "base-";
constexpr std::string_view kPartSuffix = ".part";

// The value of upper-case hex digits, as the server writes them; nothing for any other text.
std::optional<std::uint64_t> hex(std::string_view text) {
    // Sixteen hex digits fill 64 bits exactly, so this bound keeps the multiplication below from
    // overflowing.
    if (text.empty() || text.size() > 16) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return std::nullopt;
        }
        value = value * 16 + static_cast<std::uint64_t>(digit);
    }
    return value;
}

// A segment's 24 digits: timeline, log, and the segment within the log.
std::optional<WalName> segment_part(std::string_view text) {
    if (text.size() != 24) {
        return std::nullopt;
    }
    auto timeline = hex(text.substr(0, 8));
    auto log = hex(text.substr(8, 8));
    auto seg = hex(text.substr(16, 8));
    // Without the upper bound on the last part, two names could give one number: log 0 with part
    // 0x100 would equal log 1 with part 0.
    if (!timeline || !log || !seg || *timeline == 0 || *seg >= kSegmentsPerLog) {
        return std::nullopt;
    }
    WalName out;
    out.timeline = static_cast<std::uint32_t>(*timeline);
    // For 000000010000000200000003 this is 2 * 256 + 3 = 515 on timeline 1.
    out.segment = *log * kSegmentsPerLog + *seg;
    return out;
}

} // namespace

std::filesystem::path archive_folder(const std::filesystem::path& backup_folder) {
    return backup_folder / std::string(kArchiveFolderName);
}

std::optional<WalName> wal_name(std::string_view name) {
    if (name.size() == 24) {
        return segment_part(name);
    }
    if (name.size() == 8 + 8 && ends_with(name, ".history")) {
        auto timeline = hex(name.substr(0, 8));
        if (!timeline || *timeline == 0) {
            return std::nullopt;
        }
        WalName out;
        out.kind = WalFileKind::History;
        out.timeline = static_cast<std::uint32_t>(*timeline);
        return out;
    }
    if (name.size() == 24 + 8 && ends_with(name, ".partial")) {
        auto out = segment_part(name.substr(0, 24));
        if (out) {
            out->kind = WalFileKind::Partial;
        }
        return out;
    }
    // 24 digits, a dot, 8 offset digits and ".backup" make 40 characters; the size is tested
    // first, so the index 24 is in range.
    if (name.size() == 24 + 1 + 8 + 7 && name[24] == '.' && ends_with(name, ".backup")) {
        auto out = segment_part(name.substr(0, 24));
        auto offset = hex(name.substr(25, 8));
        if (!out || !offset || *offset >= kWalSegmentSize) {
            return std::nullopt;
        }
        out->kind = WalFileKind::Backup;
        out->offset = static_cast<std::uint32_t>(*offset);
        return out;
    }
    return std::nullopt;
}

std::string wal_segment_name(std::uint32_t timeline, std::uint64_t segment) {
    char buf[32];
    // The reverse of segment_part: segment 515 on timeline 1 becomes log 2, part 3. The log must
    // fit 32 bits, since the cast drops anything higher.
    std::snprintf(buf, sizeof buf, "%08X%08X%08X", timeline,
                  static_cast<unsigned>(segment / kSegmentsPerLog),
                  static_cast<unsigned>(segment % kSegmentsPerLog));
    return buf;
}

std::uint64_t wal_segment_of(std::uint64_t lsn) {
    return lsn / kWalSegmentSize;
}

std::optional<std::uint64_t> parse_lsn(std::string_view text) {
    auto slash = text.find('/');
    if (slash == std::string_view::npos) {
        return std::nullopt;
    }
    // hex() takes upper-case digits only, so a position in lower case is raised first; file names
    // get no such leniency.
    std::string upper(text);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'f') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    std::string_view u(upper);
    auto high = hex(u.substr(0, slash));
    auto low = hex(u.substr(slash + 1));
    // hex() alone would accept 16 digits, but each half must fit 32 bits or the halves would
    // overlap when joined. "0/3000028" gives 0x3000028, which lies in segment 3.
    if (!high || !low || slash > 8 || u.size() - slash - 1 > 8) {
        return std::nullopt;
    }
    return (*high << 32) | *low;
}

std::string base_backup_name(std::chrono::sys_seconds when) {
    // The dump's name holds the same stamp: "pos-" + stamp + ".dump".
    std::string dump = dump_file_name(when);
    // Cuts the 4 characters of "pos-" and the 5 of ".dump", leaving the 16-character stamp.
    return std::string(kBasePrefix) + dump.substr(4, dump.size() - 4 - 5);
}

std::optional<std::chrono::sys_seconds> base_backup_stamp(std::string_view name) {
    if (!starts_with(name, kBasePrefix) || name.size() != kBasePrefix.size() + 16) {
        return std::nullopt;
    }
    return dump_stamp("pos-" + std::string(name.substr(kBasePrefix.size())) + ".dump");
}

bool is_unfinished_base_backup_name(std::string_view name) {
    // The suffix test must come first: on a shorter name the subtraction would wrap around.
    return ends_with(name, kPartSuffix) &&
           base_backup_stamp(name.substr(0, name.size() - kPartSuffix.size())).has_value();
}

} // namespace tarvik
