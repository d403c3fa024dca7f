/*
 * Checks as plain text, without touching a file, how WAL archive names, log positions and base
 * backup names turn into numbers or times; what is malformed must give an empty result, not a
 * guess. A segment number counts through the whole log, so the two halves of a name become one:
 * high part times 256 plus low part.
 */
#include "core/folders/archive_names.hpp"

#include <gtest/gtest.h>

namespace tarvik {
namespace {

using namespace std::chrono;

TEST(ArchiveNames, KnowsExactlyTheNamesTheServerWrites) {
    struct Case {
        const char* name;
        std::optional<WalName> want;
    };
    // WalName holds kind, timeline, segment number and an offset, which stays 0 except for a
    // backup's name. In the second case 00000001 and 000000FF give 1 * 256 + 255 = 511.
    const Case cases[] = {
        {"000000010000000000000003", WalName{WalFileKind::Segment, 1, 3, 0}},
        {"0000000200000001000000FF", WalName{WalFileKind::Segment, 2, 256 + 255, 0}},
        {"00000002.history", WalName{WalFileKind::History, 2, 0, 0}},
        {"000000010000000000000003.00000028.backup", WalName{WalFileKind::Backup, 1, 3, 0x28}},
        {"000000010000000000000003.partial", WalName{WalFileKind::Partial, 1, 3, 0}},
        // Not the server's: lower case, timeline 0, a segment part past 16 MiB segments,
        // wrong lengths, a temporary or foreign name.
        {"00000001000000000000000a", std::nullopt},
        {"000000000000000000000003", std::nullopt},
        {"000000010000000000000100", std::nullopt},
        {"00000001000000000000003", std::nullopt},
        {"00000000.history", std::nullopt},
        {"000000010000000000000003.01000000.backup", std::nullopt},
        {"archtemp.000000010000000000000003.1234.5678", std::nullopt},
        {"000000010000000000000003.part", std::nullopt},
        {"notes.txt", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wal_name(c.name), c.want) << c.name;
    }
}

TEST(ArchiveNames, SegmentNamesAndPositionsRoundTrip) {
    EXPECT_EQ(wal_segment_name(1, 3), "000000010000000000000003");
    EXPECT_EQ(wal_segment_name(3, 256 + 255), "0000000300000001000000FF");
    EXPECT_EQ(parse_lsn("0/3000028"), 0x3000028u);
    EXPECT_EQ(parse_lsn("1/FF000000"), 0x1FF000000u);
    EXPECT_EQ(parse_lsn("1/ff000000"), 0x1FF000000u);
    // A 16 MiB segment spans 0x1000000 bytes, so 0x1FF000028 falls in segment 0x1FF, which is 511;
    // the 0x28 within the segment drops out.
    EXPECT_EQ(wal_segment_of(*parse_lsn("1/FF000028")), 256u + 255u);
    for (const char* bad : {"", "0", "/1", "1/", "G/0", "123456789/0"}) {
        // Both halves must be present and in hex; the last case has nine digits, more than a
        // 32-bit half holds.
        EXPECT_FALSE(parse_lsn(bad)) << bad;
    }
}

TEST(ArchiveNames, BaseBackupNamesCarryTheirStamp) {
    sys_seconds when = sys_days(2026y / December / 18) + 17h + 5min + 9s;
    EXPECT_EQ(base_backup_name(when), "base-20261218T170509Z");
    EXPECT_EQ(base_backup_stamp("base-20261218T170509Z"), when);
    EXPECT_TRUE(is_unfinished_base_backup_name("base-20261218T170509Z.part"));
    for (const char* bad : {"base-20261318T170509Z", "base-20261218T170509", "pos-20261218T170509Z",
                            "base-20261218T170509Z.part", "base-22630101T000000Z"}) {
        EXPECT_FALSE(base_backup_stamp(bad)) << bad;
    }
    // The .part ending alone is not enough: a valid stamp must stand before it.
    EXPECT_FALSE(is_unfinished_base_backup_name("base-x.part"));
}

} // namespace
} // namespace tarvik
