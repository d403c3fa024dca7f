/*
 * Pins down the far ledger, a record of base backups and WAL files kept as one text file in a
 * folder. One sample ledger is written, read back and changed through the file, then damaged in
 * one place at a time to show that the parser takes a text whole or not at all. The last test
 * covers the helpers that read a cluster's identifier, hash files and find WAL positions in a
 * backup label.
 */
#include "core/folders/far_ledger.hpp"

#include <gtest/gtest.h>

#include "base/sha256.hpp"
#include "common/test_support.hpp"

using namespace tarvik;
using namespace tarvik::testing;

namespace {

using std::chrono::sys_seconds;

const std::string kSha(64, 'a');

// Entries go in out of name order: base 0603 before 0602, WAL 03 before 02. A ledger that sorted
// its bases, or left its WAL unsorted, would fail the order checks below.
FarLedger sample() {
    FarLedger ledger;
    ledger.add_base({"base-20250603T020000Z", std::string(64, 'b'), 7307198420357418241ull, 1,
                     0x2000028, 0x2000100, sys_seconds(std::chrono::seconds(1748916000))});
    ledger.add_base({"base-20250602T020000Z", std::string(64, 'c'), 7307198420357418241ull, 2,
                     0x100000028ull, 0, sys_seconds(std::chrono::seconds(1748829600))});
    ledger.add_wal({"000000010000000000000003", 16777216, kSha,
                    sys_seconds(std::chrono::seconds(1748916060))});
    ledger.add_wal({"00000002.history", 42, kSha, sys_seconds(std::chrono::seconds(1748916061))});
    ledger.add_wal({"000000010000000000000002", 16777216, kSha,
                    sys_seconds(std::chrono::seconds(1748916059))});
    return ledger;
}

TEST(FarLedger, ReadsBackWhatItWroteInTheOrderTheBaseBackupsWereMade) {
    TempDir dir;
    const auto file = far_ledger_path(dir.path());
    auto none = read_far_ledger(file);
    ASSERT_TRUE(none);
    // A missing file is a success that holds no ledger, while a file that does not parse is an
    // error.
    EXPECT_FALSE(*none);
    ASSERT_TRUE(write_far_ledger(file, sample()));
    auto back = read_far_ledger(file);
    ASSERT_TRUE(back && *back) << (back ? "" : back.error());
    EXPECT_EQ(**back, sample());
    // Made order, not the names' order; WAL by name.
    EXPECT_EQ((*back)->bases.back().name, "base-20250602T020000Z");
    EXPECT_EQ((*back)->wal.front().name, "000000010000000000000002");
#ifndef _WIN32
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
#endif

    // Changes go through the file; a base backup made again goes to the end.
    ASSERT_TRUE(change_far_ledger(file, [](FarLedger& l) {
        l.remove_wal("000000010000000000000003");
        // The parser refuses a base name listed twice, so adding this one again must drop its
        // first entry for the file to read back below.
        l.add_base(l.bases.front());
    }));
    auto changed = read_far_ledger(file);
    ASSERT_TRUE(changed && *changed);
    EXPECT_EQ((*changed)->wal.size(), 2u);
    EXPECT_EQ((*changed)->bases.back().name, "base-20250603T020000Z");
    EXPECT_EQ(*far_ledger_snapshot(file), **changed);
}

TEST(FarLedger, RefusesWholeWhatIsNotALedgerTheProgramWrites) {
    const std::string good = far_ledger_text(sample());
    ASSERT_TRUE(parse_far_ledger(good));
    // Changes the first match only. A pattern that is not in the text fails the test, so a case
    // cannot pass on unchanged text.
    auto replaced = [&](std::string_view from, std::string_view to) {
        std::string text = good;
        auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    // Month 13 is no date, and renaming WAL 03 to 01 puts it behind 02. The closing bracket in
    // "1748916060]" ties the match to the end of that entry.
    const std::string cases[] = {
        "",
        good.substr(0, good.size() / 2), // torn
        "[]",
        replaced("\"ledger\":1", "\"ledger\":2"),
        replaced("\"ledger\":1,", "\"ledger\":1,\"extra\":0,"),
        replaced("base-20250603T020000Z", "base-20251303T020000Z"),
        replaced("base-20250602T020000Z", "base-20250603T020000Z"), // twice
        replaced(std::string(64, 'b'), std::string(63, 'b') + "B"),
        replaced("\"start\":\"0/2000028\"", "\"start\":\"nowhere\""),
        replaced("\"timeline\":1", "\"timeline\":0"),
        replaced("\"000000010000000000000003\"", "\"000000010000000000000003.partial\""),
        replaced("\"000000010000000000000003\"", "\"../../etc/passwd\""),
        replaced("\"000000010000000000000003\"", "\"000000010000000000000001\""), // order
        replaced(",16777216,", ",-1,"),
        replaced("1748916060]", "9000000000000]"),
        replaced("1748916060]", "1748916060,1]"),
    };
    for (const auto& text : cases) {
        EXPECT_FALSE(parse_far_ledger(text)) << text;
    }
    EXPECT_FALSE(parse_far_ledger(std::string(kFarLedgerLimit + 1, ' ')));

    // A ledger file that is not one counts for nothing, and a change leaves it as it is.
    TempDir dir;
    const auto file = far_ledger_path(dir.path());
    write_text(file, cases[1]);
    EXPECT_FALSE(read_far_ledger(file));
    EXPECT_TRUE(far_ledger_snapshot(file)->wal.empty());
    // The callback offers a valid ledger, yet the change must fail: writing it would lose what the
    // damaged file still holds.
    EXPECT_FALSE(change_far_ledger(file, [](FarLedger& l) { l = sample(); }));
    EXPECT_EQ(read_file(file), cases[1]);
}

TEST(FarLedger, ReadsTheSystemIdentifierFromPgControlAndHashesInChunks) {
    TempDir dir;
    fs::create_directories(dir / "cluster" / "global");
    // The identifier is the first eight bytes, lowest byte first, so 01 to 07 and then 65 read as
    // 0x6507060504030201.
    write_text(dir / "cluster" / "global" / "pg_control",
               std::string("\x01\x02\x03\x04\x05\x06\x07\x65", 8) + std::string(100, '\0'));
    EXPECT_EQ(cluster_system_identifier(dir / "cluster"), 0x6507060504030201ull);
    write_text(dir / "cluster" / "global" / "pg_control", "short");
    EXPECT_FALSE(cluster_system_identifier(dir / "cluster"));
    EXPECT_FALSE(cluster_system_identifier(dir / "none"));

    const std::string big(3 * 1024 * 1024 + 17, 'q');
    write_text(dir / "big", big);
    EXPECT_EQ(file_sha256(dir / "big").value(), sha256_hex(big));
    EXPECT_FALSE(file_sha256(dir / "big", 1024));
    // A position is its high half, a slash and its low half: 1/2000138 is 0x102000138. The file
    // name's first eight digits give timeline 3. With 16 MiB segments 0/3000028 lies in segment 3,
    // so a name ending in 2 is refused.
    const std::string history = "START WAL LOCATION: 0/2000028 (file 000000010000000000000002)\n"
                                "STOP WAL LOCATION: 1/2000138 (file 000000030000000100000002)\n";
    auto stop = label_wal_location(history, "STOP");
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->lsn, 0x102000138ull);
    EXPECT_EQ(stop->timeline, 3u);
    EXPECT_EQ(label_wal_location(history, "START")->lsn, 0x2000028u);
    // The file must hold the position.
    EXPECT_FALSE(label_wal_location("START WAL LOCATION: 0/3000028 (file 000000010000000000000002)",
                                    "START"));
}

} // namespace
