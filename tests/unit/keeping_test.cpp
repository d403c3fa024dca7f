// What a backup folder keeps of its base backups and WAL archive, over simulated days with an
// injected clock, and the check of the archive for gaps.
#include "core/protection/keeping.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "base/sha256.hpp"
#include "common/test_support.hpp"
#include "core/folders/far_ledger.hpp"
#include "core/protection/archive_gaps.hpp"
#include "core/protection/base_backup.hpp"

using namespace tarvik;
using namespace tarvik::testing;
using namespace std::chrono;

namespace {

constexpr std::uint64_t kSegmentsPerDay = 4;

sys_seconds day_at(int day, int hour = 2) {
    return sys_days(year(2026) / December / day) + hours(hour);
}

// A base backup as pg_basebackup leaves it, as far as keeping reads it.
void make_base(const fs::path& folder, sys_seconds stamp, std::uint32_t timeline,
               std::uint64_t segment) {
    char label[200];
    std::snprintf(label, sizeof label,
                  "START WAL LOCATION: 0/%llX (file %s)\nCHECKPOINT LOCATION: 0/%llX\n"
                  "BACKUP METHOD: streamed\nSTART TIMELINE: %u\n",
                  static_cast<unsigned long long>(segment * kWalSegmentSize + 0x28),
                  wal_segment_name(timeline, segment).c_str(),
                  static_cast<unsigned long long>(segment * kWalSegmentSize + 0x60), timeline);
    write_text(folder / base_backup_name(stamp) / "backup_label", label);
    write_text(folder / base_backup_name(stamp) / "backup_manifest", "{}");
}

void make_segments(const fs::path& wal, std::uint32_t timeline, std::uint64_t from,
                   std::uint64_t to) {
    for (auto s = from; s <= to; ++s) {
        write_text(wal / wal_segment_name(timeline, s), "wal");
    }
}

// Day d's run: its base backup starts in segment d * kSegmentsPerDay, and the day's WAL
// follows it, with the ".backup" file the server writes beside it.
void simulate_day(const fs::path& folder, int day) {
    std::uint64_t start = static_cast<std::uint64_t>(day) * kSegmentsPerDay;
    make_segments(archive_folder(folder), 1, start, start + kSegmentsPerDay - 1);
    write_text(archive_folder(folder) / (wal_segment_name(1, start) + ".00000028.backup"), "b");
    make_base(folder, day_at(day), 1, start);
}

std::vector<std::string> bases_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& name : folder_names(folder)) {
        if (name.rfind("base-", 0) == 0) {
            out.push_back(name);
        }
    }
    return out;
}

TEST(Keeping, NineDaysKeepEveryMomentOfTheLastSevenAndNothingElse) {
    TempDir dir;
    fs::path folder = dir.path();
    fs::path wal = archive_folder(folder);
    // What the program did not make stays, whatever it is named like (the lower-case name
    // is none of the fixture's segments: on Windows the two would be one file).
    const std::vector<std::string> foreign_wal = {"notes.txt", "0000000100000000000000ff",
                                                  "000000010000000000000001.bak",
                                                  "archtemp.000000010000000000000001.1.2"};
    for (const auto& name : foreign_wal) {
        write_text(wal / name, "mine");
    }
    write_text(wal / "00000002.history", "1\t0/FF000000\tno recovery target specified\n");
    write_text(folder / "base-20261201T020000Z.old" / "x", "mine");
    write_text(folder / "base-mine" / "x", "mine");
    fs::create_directories(wal / wal_segment_name(1, 1)); // a folder with a segment's name

    for (int day = 1; day <= 9; ++day) {
        simulate_day(folder, day);
        auto now = day_at(day) + minutes(5);
        prune_protection(folder, now, base_backup_name(day_at(day)));

        // Whatever the day, a restore to any moment since now - 7 days has a base backup at
        // or before it and all WAL from there on.
        auto kept = list_base_backups(folder);
        ASSERT_FALSE(kept.empty());
        EXPECT_LE(kept.front().stamp, std::max(now - days(7), day_at(1))) << "day " << day;
        for (auto s = kept.front().start->segment; s < (day + 1) * kSegmentsPerDay; ++s) {
            EXPECT_TRUE(fs::exists(wal / wal_segment_name(1, s))) << "day " << day << " " << s;
        }
    }

    // Day 9, 02:05: the base backups from day 3 on are within 7 days; day 2's covers the
    // start of those 7 days. Day 1's and its WAL are gone.
    std::vector<std::string> want_bases;
    for (int day = 2; day <= 9; ++day) {
        want_bases.push_back(base_backup_name(day_at(day)));
    }
    want_bases.push_back("base-20261201T020000Z.old");
    want_bases.push_back("base-mine");
    std::sort(want_bases.begin(), want_bases.end());
    EXPECT_EQ(bases_in(folder), want_bases);

    std::vector<std::string> want_wal = foreign_wal;
    want_wal.push_back("00000002.history");
    want_wal.push_back(wal_segment_name(1, 1)); // the folder
    for (int day = 2; day <= 9; ++day) {
        std::uint64_t start = static_cast<std::uint64_t>(day) * kSegmentsPerDay;
        want_wal.push_back(wal_segment_name(1, start) + ".00000028.backup");
        for (auto s = start; s < start + kSegmentsPerDay; ++s) {
            want_wal.push_back(wal_segment_name(1, s));
        }
    }
    std::sort(want_wal.begin(), want_wal.end());
    EXPECT_EQ(folder_names(wal), want_wal);

    // The clock is set back a day: the base backups now stamped "tomorrow" are the newest
    // protection there is and stay; nothing within the (earlier) window goes either.
    auto back = day_at(8, 3);
    make_base(folder, back, 1, 10 * kSegmentsPerDay);
    prune_protection(folder, back, base_backup_name(back));
    EXPECT_EQ(list_base_backups(folder).size(), 9u);
    EXPECT_TRUE(fs::exists(folder / base_backup_name(day_at(9))));
    EXPECT_TRUE(fs::exists(wal / wal_segment_name(1, 2 * kSegmentsPerDay)));
}

TEST(Keeping, PlanKeepsTheNewestBaseBackupAndAllWalWhenItCannotTell) {
    auto now = day_at(20);
    std::vector<BaseBackupEntry> old = {
        {base_backup_name(day_at(1)), day_at(1), WalName{WalFileKind::Segment, 1, 4, 0}},
        {base_backup_name(day_at(2)), day_at(2), WalName{WalFileKind::Segment, 1, 8, 0}},
    };
    const std::vector<std::string> wal = {wal_segment_name(1, 3), wal_segment_name(1, 9)};

    // All older than 7 days: only the newest (it covers the window's start) stays.
    auto plan = plan_keeping(old, wal, now);
    EXPECT_EQ(plan.base_backups, std::vector<std::string>{old[0].name});
    EXPECT_EQ(plan.wal_files, std::vector<std::string>{wal[0]});

    // The fresh one stays even when its stamp is older than the window (a clock far ahead).
    plan = plan_keeping(old, wal, now, old[0].name);
    EXPECT_TRUE(plan.base_backups.empty());

    // A kept base backup whose start cannot be read: no WAL is pruned.
    auto unreadable = old;
    unreadable[1].start.reset();
    plan = plan_keeping(unreadable, wal, now);
    EXPECT_FALSE(plan.wal_from);
    EXPECT_TRUE(plan.wal_files.empty());

    // No base backup at all: no WAL is pruned either.
    EXPECT_TRUE(plan_keeping({}, wal, now).wal_files.empty());

    // The stream's unfinished segment goes with the segment it belongs to, and stays with it.
    const std::vector<std::string> streamed = {wal_segment_name(1, 3) + ".partial",
                                               wal_segment_name(1, 9) + ".partial"};
    EXPECT_EQ(plan_keeping(old, streamed, now).wal_files, std::vector<std::string>{streamed[0]});
}

TEST(Keeping, AFullDiskGivesUpTheOldestBaseBackupsBeyondTheTwoNewest) {
    TempDir dir;
    fs::path folder = dir.path();
    for (int day = 1; day <= 4; ++day) {
        simulate_day(folder, day);
    }
    // Each base backup given up frees 10 units; 60 are free with all four.
    auto free_space = [&]() -> std::optional<std::uintmax_t> {
        return 100 - 10 * list_base_backups(folder).size();
    };
    EXPECT_TRUE(make_room(folder, 70, free_space));
    EXPECT_EQ(list_base_backups(folder).size(), 3u);
    EXPECT_FALSE(fs::exists(folder / base_backup_name(day_at(1))));
    EXPECT_FALSE(fs::exists(archive_folder(folder) / wal_segment_name(1, kSegmentsPerDay)));
    EXPECT_TRUE(fs::exists(archive_folder(folder) / wal_segment_name(1, 2 * kSegmentsPerDay)));

    // More than the disk can give: the two newest stay all the same.
    EXPECT_FALSE(make_room(folder, 1000, free_space));
    EXPECT_EQ(bases_in(folder),
              (std::vector<std::string>{base_backup_name(day_at(3)), base_backup_name(day_at(4))}));
}

// The far folder is a share others may write: its keeping goes by the ledger, never by names.
class FarKeeping : public ::testing::Test {
  protected:
    TempDir dir;
    fs::path far = dir / "far";
    fs::path ledger = far_ledger_path(dir.path());

    // Day d's base backup and WAL as the far copies leave them, entered in the ledger.
    void real_day(int day) {
        simulate_day(far, day);
        const std::uint64_t start = static_cast<std::uint64_t>(day) * kSegmentsPerDay;
        ASSERT_TRUE(change_far_ledger(ledger, [&](FarLedger& l) {
            l.add_base({base_backup_name(day_at(day)), sha256_hex("{}"), 1, 1,
                        start * kWalSegmentSize + 0x28, start * kWalSegmentSize + 0x100,
                        day_at(day) + minutes(5)});
            for (auto s = start; s < start + kSegmentsPerDay; ++s) {
                l.add_wal({wal_segment_name(1, s), 3, sha256_hex("wal"), day_at(day)});
            }
        }));
    }
};

TEST_F(FarKeeping, PlantedNamesAreNeitherCountedNorDeletedOnAFullDisk) {
    real_day(1);
    real_day(2);
    // Two planted base backups named after every real one, with their own WAL names.
    make_base(far, day_at(30) + years(73), 1, 900);
    make_base(far, day_at(31) + years(73), 1, 904);
    make_segments(archive_folder(far), 1, 900, 907);
    const auto before = folder_names(far);
    const auto wal_before = folder_names(archive_folder(far));

    EXPECT_FALSE(make_room_far(far, ledger, 1000, [] { return std::optional<std::uintmax_t>(0); }));
    EXPECT_EQ(folder_names(far), before);
    EXPECT_EQ(folder_names(archive_folder(far)), wal_before);
    prune_far_protection(far, ledger, day_at(2) + hours(1));
    EXPECT_EQ(folder_names(far), before);
    EXPECT_EQ(folder_names(archive_folder(far)), wal_before);

    // With a third real one the oldest real one goes, by the ledger's order, and its WAL
    // with it, from the folder and from the ledger; the planted ones stay.
    real_day(3);
    EXPECT_FALSE(make_room_far(far, ledger, 1000, [] { return std::optional<std::uintmax_t>(0); }));
    EXPECT_FALSE(fs::exists(far / base_backup_name(day_at(1))));
    EXPECT_TRUE(fs::exists(far / base_backup_name(day_at(2))));
    EXPECT_TRUE(fs::exists(far / base_backup_name(day_at(30) + years(73))));
    EXPECT_TRUE(fs::exists(archive_folder(far) / wal_segment_name(1, 900)));
    EXPECT_FALSE(fs::exists(archive_folder(far) / wal_segment_name(1, kSegmentsPerDay)));
    auto left = far_ledger_snapshot(ledger);
    EXPECT_EQ(left->base(base_backup_name(day_at(1))), nullptr);
    EXPECT_EQ(left->wal_file(wal_segment_name(1, kSegmentsPerDay)), nullptr);
    EXPECT_NE(left->wal_file(wal_segment_name(1, 2 * kSegmentsPerDay)), nullptr);
}

TEST_F(FarKeeping, APlantedNameJustBeforeTheWindowDoesNotPruneTheRealCover) {
    real_day(1);  // the cover of the window's start
    real_day(10); // within the window
    const sys_seconds now = day_at(10) + hours(1);
    // Named just before the window's start, after the real cover.
    make_base(far, now - kRestorableDays - hours(1), 1, 200);
    prune_far_protection(far, ledger, now);
    EXPECT_TRUE(fs::exists(far / base_backup_name(day_at(1))));
    EXPECT_TRUE(fs::exists(far / base_backup_name(day_at(10))));
    EXPECT_TRUE(fs::exists(far / base_backup_name(now - kRestorableDays - hours(1))));
    EXPECT_TRUE(fs::exists(archive_folder(far) / wal_segment_name(1, kSegmentsPerDay)));
    EXPECT_EQ(far_ledger_snapshot(ledger)->bases.size(), 2u);
}

TEST(Keeping, UnfinishedBaseBackupsAreClearedAndNothingElse) {
    TempDir dir;
    write_text(dir / "base-20261201T020000Z.part" / "backup_label", "half");
    write_text(dir / "base-20261201T020000Z" / "backup_label", "whole");
    write_text(dir / "base-mine.part" / "x", "mine");
    // Whatever carries an unfinished name goes, as itself: a file, a link and what it
    // points to stays.
    write_text(dir / "base-20261202T020000Z.part", "a file, not a folder");
    write_text(dir / "elsewhere" / "PG_VERSION", "15");
#ifndef _WIN32
    fs::create_directory_symlink(dir / "elsewhere", dir / "base-20261203T020000Z.part");
#endif
    remove_unfinished_base_backups(dir.path());
    EXPECT_EQ(folder_names(dir.path()),
              (std::vector<std::string>{"base-20261201T020000Z", "base-mine.part", "elsewhere"}));
    EXPECT_EQ(read_file(dir / "elsewhere" / "PG_VERSION"), "15");
}

BaseBackupEntry base_at(int day, std::uint32_t timeline, std::uint64_t segment) {
    return {base_backup_name(day_at(day)), day_at(day),
            WalName{WalFileKind::Segment, timeline, segment, 0}};
}

std::vector<std::string> segments(std::uint32_t timeline, std::uint64_t from, std::uint64_t to) {
    std::vector<std::string> out;
    for (auto s = from; s <= to; ++s) {
        out.push_back(wal_segment_name(timeline, s));
    }
    return out;
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(ArchiveGaps, FollowTheTimelinesARestoreFollows) {
    // Timeline 2 branched off timeline 1 in segment 0x0F.
    const std::map<std::uint32_t, std::string> switched = {
        {2, "1\t0/F000100\tno recovery target specified\n"}};
    const std::vector<BaseBackupEntry> bases = {base_at(1, 1, 10), base_at(2, 1, 13)};
    struct Case {
        const char* what;
        std::vector<BaseBackupEntry> bases;
        std::vector<std::string> wal;
        std::map<std::uint32_t, std::string> histories;
        std::optional<std::string> first, last;
        std::optional<sys_seconds> holds_again;
        std::optional<std::uint32_t> current = std::nullopt;
    };
    // A restore to a moment on timeline 1 that was undone left timeline 3's history behind.
    const auto undone =
        std::map<std::uint32_t, std::string>{{3, "1\t0/C000100\tbefore 2026-12-01 12:00:00+00\n"}};
    const Case cases[] = {
        {"the history of an undone restore makes no gap",
         bases,
         segments(1, 10, 20),
         undone,
         {},
         {},
         {}},
        {"a gap on timeline 1 after the undone restore's branch point is shown", bases,
         segments(1, 10, 16) + segments(1, 18, 20), undone, wal_segment_name(1, 17),
         wal_segment_name(1, 17), std::nullopt, 1},
        {"a gap on the current timeline after its branch point is shown", bases,
         segments(1, 10, 15) + segments(2, 15, 16) + segments(2, 18, 19), switched,
         wal_segment_name(2, 17), wal_segment_name(2, 17), std::nullopt, 2},
        {"whole", bases, segments(1, 10, 20), {}, {}, {}, {}},
        {"whole before the oldest base backup's start does not matter",
         bases,
         segments(1, 2, 3) + segments(1, 10, 20),
         {},
         {},
         {},
         {}},
        {"two segments missing between the base backups",
         bases,
         segments(1, 10, 10) + segments(1, 13, 20),
         {},
         wal_segment_name(1, 11),
         wal_segment_name(1, 12),
         day_at(2)},
        {"missing after the newest base backup's start",
         bases,
         segments(1, 10, 14) + segments(1, 16, 20),
         {},
         wal_segment_name(1, 15),
         wal_segment_name(1, 15),
         std::nullopt},
        {"a timeline switch with its history",
         bases,
         segments(1, 10, 15) + segments(2, 15, 18),
         switched,
         {},
         {},
         {}},
        {"timeline 1 after the switch does not stand in for timeline 2", bases,
         segments(1, 10, 17) + segments(2, 15, 15) + segments(2, 17, 18), switched,
         wal_segment_name(2, 16), wal_segment_name(2, 16), std::nullopt},
        {"the new timeline's history is missing",
         bases,
         segments(1, 10, 15) + segments(2, 15, 18),
         {},
         "00000002.history",
         "00000002.history",
         std::nullopt},
        {"no base backup: nothing to check", {}, segments(1, 13, 20), {}, {}, {}, {}},
        {"the stream's unfinished segment does not stand in for the segment",
         bases,
         segments(1, 10, 14) + std::vector<std::string>{wal_segment_name(1, 15) + ".partial"} +
             segments(1, 16, 20),
         {},
         wal_segment_name(1, 15),
         wal_segment_name(1, 15),
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto gap = find_archive_gap(c.bases, c.wal, c.histories, c.current);
        if (!c.first) {
            EXPECT_FALSE(gap) << gap->first_missing;
            continue;
        }
        ASSERT_TRUE(gap);
        EXPECT_EQ(gap->first_missing, *c.first);
        EXPECT_EQ(gap->last_missing, *c.last);
        EXPECT_EQ(gap->holds_again_from, c.holds_again);
    }
}

// A history the server did not write (a far folder others may write) is named as the gap,
// never read into segments of timelines that cannot be.
TEST(ArchiveGaps, AHistoryFileIsReadOnlyAsTheServerWritesIt) {
    const std::vector<BaseBackupEntry> bases = {base_at(1, 1, 10)};
    const auto wal = segments(1, 10, 14) + segments(2, 15, 16) + segments(3, 17, 20);
    struct Case {
        const char* history;
        bool reads;
    };
    const Case cases[] = {
        {"1\t0/F000000\tno recovery target specified\n2\t0/11000000\tat a moment\n", true},
        {"# a comment\n\n1\t0/F000000\tx\n2\t0/11000000\tx\n", true},
        {"0\t0/F000000\tx\n2\t0/11000000\tx\n", false},          // no timeline 0
        {"1\t0/F000000\tx\n3\t0/11000000\tx\n", false},          // its own timeline
        {"1\t0/F000000\tx\n4\t0/11000000\tx\n", false},          // a later one
        {"2\t0/11000000\tx\n1\t0/F000000\tx\n", false},          // out of order
        {"1\t0/11000000\tx\n2\t0/F000000\tx\n", false},          // switching back
        {"-1\t0/F000000\tx\n2\t0/11000000\tx\n", false},         // not a number
        {"1x\t0/F000000\tx\n2\t0/11000000\tx\n", false},         // nor this
        {"4294967297\t0/F000000\tx\n2\t0/11000000\tx\n", false}, // beyond 32 bits
        {"1\t0/F000000\tx\n2\tnonsense\tx\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.history);
        auto gap = find_archive_gap(bases, wal, {{3, c.history}});
        if (c.reads) {
            EXPECT_FALSE(gap) << gap->first_missing;
            continue;
        }
        ASSERT_TRUE(gap);
        EXPECT_EQ(gap->first_missing, "00000003.history");
        EXPECT_EQ(gap->last_missing, "00000003.history");
    }
}

TEST(ArchiveGaps, TheFolderCheckReadsHistoriesAndSaysWhenProtectionHoldsAgain) {
    TempDir dir;
    fs::path wal = archive_folder(dir.path());
    make_base(dir.path(), day_at(1), 1, 10);
    make_base(dir.path(), day_at(2, 14), 2, 20);
    make_segments(wal, 1, 10, 12);
    make_segments(wal, 1, 15, 16);
    make_segments(wal, 2, 16, 21);
    write_text(wal / "00000002.history", "1\t0/10000000\tbefore the disk died\n");
    auto gap = check_archive_gaps(dir.path());
    ASSERT_TRUE(gap);
    EXPECT_EQ(archive_gap_text(*gap),
              "The WAL archive misses 00000001000000000000000D to 00000001000000000000000E, so "
              "a restore cannot pass that point. Protection holds again from the base backup of "
              "2026-12-02 14:00 UTC.");
}

} // namespace
