/*
 * Checks how backup folders are placed, prepared and compared, and how the dumps in them are
 * listed, dated and pruned, mostly on real files in a temporary folder. One rule runs through the
 * dump tests: a dump is a plain file whose name has the exact stamp form and a real, countable
 * time. Whatever fails that rule is neither listed nor deleted as a dump. Stamps have a fixed
 * width, so name order is also time order, and the expected lists are written in that order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "base/text.hpp"
#include "common/test_support.hpp"
#include "core/common/paths.hpp"
#include "core/folders/backup_folders.hpp"

using namespace tarvik;
using namespace tarvik::testing;

namespace {

// Strips the folder from each path and keeps the order, so a comparison with an expected list
// checks the sorting as well as the contents.
std::vector<std::string> names(const std::vector<fs::path>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) {
        out.push_back(path_text(p.filename()));
    }
    return out;
}

// The day is padded to two digits, so dump 2 sorts before dump 16. Keep n between 1 and 30: June
// has no other days, and a name with an impossible date is not listed as a dump.
std::string dump_name(int n) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "pos-202506%02dT020000Z.dump", n);
    return buf;
}

// Both ends are included. With last below first nothing is written, which the pruning test uses
// for its case of an empty folder.
void make_dumps(const fs::path& folder, int first, int last) {
    for (int n = first; n <= last; ++n) {
        write_text(folder / dump_name(n), "dump");
    }
}

} // namespace

TEST(BackupFolders, LocalFolderSitsBesideTheDataFolder) {
    struct Case {
        const char* data_dir;
        const char* expected;
    };
    // Trailing separators must go before the parent is taken: the standard parent of
    // "/srv/pgdata/" is "/srv/pgdata", which would put the backups inside the data folder. A root
    // has no parent, so its backups go directly under it.
    std::vector<Case> cases = {
        {"/var/lib/Tarvik/pos-db", "/var/lib/Tarvik/backups"},
        {"/srv/pgdata/", "/srv/backups"},
        {"/srv/pgdata//", "/srv/backups"},
        {"/pgdata", "/backups"},
        {"/", "/backups"},
    };
    // These cases replace the list above instead of adding to it, as the expected texts use
    // backslashes. The roots of a drive and of a network share must survive when the last part is
    // cut off.
    if constexpr (kWindowsPaths) {
        cases = {
            {"C:\\ProgramData\\Tarvik\\pos-db", "C:\\ProgramData\\Tarvik\\backups"},
            {"D:\\pgdata\\", "D:\\backups"},
            {"D:\\", "D:\\backups"},
            {"\\\\nas\\share\\db", "\\\\nas\\share\\backups"},
        };
    }
    for (const auto& c : cases) {
        EXPECT_EQ(path_text(local_backup_folder(path_from_text(c.data_dir))), c.expected)
            << c.data_dir;
    }
}

TEST(BackupFolders, PrepareCreatesTheChainAndLeavesNoTestFile) {
    TempDir dir;
    auto folder = dir / "a" / "b" / "backups";
    ASSERT_TRUE(prepare_backup_folder(folder));
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::is_empty(folder));
    // An existing folder with a stale test file in it is fine too, and cleaned.
    write_text(folder / ".tarvik-write-test", "old content");
    ASSERT_TRUE(prepare_backup_folder(folder));
    EXPECT_TRUE(fs::is_empty(folder));
#ifndef _WIN32
    // A link left under the test's name is removed as itself, never written through.
    write_text(dir / "victim", "the victim's bytes");
    fs::create_symlink(dir / "victim", folder / ".tarvik-write-test");
    ASSERT_TRUE(prepare_backup_folder(folder));
    EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_EQ(read_file(dir / "victim"), "the victim's bytes");
#endif
}

TEST(BackupFolders, PrepareFailureNamesTheFolderAndTheSystemError) {
    TempDir dir;
    write_text(dir / "share", "a file where a folder should be");
    auto folder = dir / "share" / "backups";
    auto prepared = prepare_backup_folder(folder);
    // A plain file stands where the parent folder would be, so creating the chain fails before a
    // test file can be written.
    ASSERT_FALSE(prepared);
    std::string prefix = path_text(folder) + ": ";
    // Searching backwards from position 0 can match only at the very start, so this tests that the
    // message begins with the folder that was asked for, not with the parent that caused the
    // failure.
    EXPECT_EQ(prepared.error().rfind(prefix, 0), 0u) << prepared.error();
    EXPECT_NE(prepared.error().find(" (os error "), std::string::npos) << prepared.error();
    EXPECT_EQ(prepared.error().back(), ')');
    // A failed preparation must not clear the obstacle out of its way: the file may be someone's
    // data.
    EXPECT_EQ(read_file(dir / "share"), "a file where a folder should be");

    // The folder exists but the test file cannot be written: a folder in its place.
    fs::create_directories(dir / "ro" / ".tarvik-write-test");
    prepared = prepare_backup_folder(dir / "ro");
    ASSERT_FALSE(prepared);
    // The folder itself is fine here and the write fails, yet the message still opens with the
    // folder and not with the test file's path.
    EXPECT_EQ(prepared.error().rfind(path_text(dir / "ro") + ": ", 0), 0u) << prepared.error();
    EXPECT_NE(prepared.error().find(" (os error "), std::string::npos) << prepared.error();
}

TEST(BackupFolders, SameFolderByTextWhenMissingAndByTheFileSystemWhenPresent) {
    TempDir dir;
    auto existing = dir / "Backups";
    // Only this folder exists, so its name decides by which rule a case is judged: pairs with
    // "Missing" have at least one side that the file system cannot identify.
    fs::create_directories(existing);
    std::string base = path_text(dir.path());

    // The paths are kept as text so that doubled separators and ".." reach the comparison as they
    // were typed.
    struct Case {
        std::string a, b;
        bool same;
    };
    std::vector<Case> cases = {
        // Existing folder: spelled with extra separators, a trailing one, through "..".
        {base + "/Backups", base + "/Backups/", true},
        {base + "/Backups", base + "//Backups", true},
        {base + "/Backups", base + "/Backups/../Backups", true},
        // Missing folders: the text rule (letter case and trailing separators ignored).
        {base + "/Missing", base + "/MISSING/", true},
        {base + "/Missing", base + "/missing//", true},
        {base + "/Missing", base + "/Missing2", false},
        {base + "/Backups", base + "/Missing", false},
    };
    if constexpr (kWindowsPaths) {
        cases.push_back({base + "\\Backups", base + "/BACKUPS/", true});
        cases.push_back({"D:\\NoSuchTarvik\\Backups", "d:/nosuchtarvik/backups/", true});
        cases.push_back({"D:\\NoSuchTarvik\\Backups", "D:\\NOSUCHTARVIK\\BACKUPS\\", true});
    }
    for (const auto& c : cases) {
        EXPECT_EQ(same_folder(path_from_text(c.a), path_from_text(c.b)), c.same)
            << c.a << " vs " << c.b;
    }

    // This is no template, so the block is compiled on Windows too; the condition only keeps it
    // from running there.
    if constexpr (!kWindowsPaths) {
        // A link to the folder is the same folder. (Windows makes links only with a
        // privilege, and the MinGW runtime cannot make them at all.)
        fs::create_directory_symlink(existing, dir / "link");
        EXPECT_TRUE(same_folder(existing, dir / "link"));

        // Two real folders whose names differ only by case stay two folders here.
        fs::create_directories(dir / "backups");
        // The text rule ignores case and would call these two the same. The answer must be no,
        // which shows that the file system is asked first when both folders exist.
        EXPECT_FALSE(same_folder(existing, dir / "backups"));
        EXPECT_FALSE(same_folder(dir / "Backups/", dir / "backups//"));
    }
}

TEST(BackupFolders, ListDumpsTakesOnlyFinishedDumpFilesInNameOrder) {
    TempDir dir;
    // The later dump is written first, so the order of creation cannot pass for the sorted order
    // expected below.
    write_text(dir / "pos-20250603T020000Z.dump", "b");
    write_text(dir / "pos-20250601T020000Z.dump", "a");
    write_text(dir / "pos-20250604T020000Z.dump.part", "unfinished");
    write_text(dir / "POS-20250605T020000Z.dump", "capitals");
    write_text(dir / "pos-20250605T020000Z.DUMP", "capitals");
    write_text(dir / "pos-notes.txt", "foreign");
    write_text(dir / "backup.dump", "foreign");
    // Named like dumps by hand, or not in the run's own stamp form: never dumps.
    for (const char* foreign :
         {"pos-before-update.dump", "pos-1.dump", "pos-.dump", "pos-20250603T020000.dump",
          "pos-20250603T020000Z-copy.dump", "pos-20250603t020000z.dump",
          "pos-2025060 T020000Z.dump", "pos-20251301T020000Z.dump", "pos-20250631T020000Z.dump",
          "pos-20250603T240000Z.dump", "pos-20250603T026000Z.dump", "pos-20250603T020060Z.dump"}) {
        // The last five names have the right shape but no real time: month 13, June 31, hour 24,
        // minute 60 and second 60. A check of digits alone would let them through.
        write_text(dir / foreign, "foreign");
    }
    write_text(dir / ".tarvik-write-test", "tarvik");
    // This name is perfect, but it belongs to a folder, so it must not be listed.
    fs::create_directories(dir / "pos-20250609T020000Z.dump");

    auto dumps = list_dumps(dir.path());
    EXPECT_EQ(names(dumps),
              (std::vector<std::string>{"pos-20250601T020000Z.dump", "pos-20250603T020000Z.dump"}));
    ASSERT_EQ(dumps.size(), 2u);
    // The listed paths include the folder, so callers can open or delete them directly; names()
    // above hides that part.
    EXPECT_EQ(dumps[0], dir / "pos-20250601T020000Z.dump");

    // A folder that is missing, or a path that is a file, counts as having no dumps and raises no
    // error.
    EXPECT_TRUE(list_dumps(dir / "missing").empty());
    EXPECT_TRUE(list_dumps(dir / "pos-notes.txt").empty());
}

TEST(BackupFolders, PruneDeletesTheOldestBeyondKeep) {
    struct Case {
        std::uint64_t keep;
        int dumps;
        int first_left; // the oldest dump that survives
    };
    // With 16 dumps and keep 14, the two oldest go and dump 3 is the first left. A keep equal to
    // or above the number of dumps deletes nothing. In the last case the folder has no dumps, so
    // the expected list stays empty.
    for (auto c : {Case{14, 16, 3}, Case{20, 16, 1}, Case{16, 16, 1}, Case{1, 16, 16},
                   // 0 would leave no backup at all: the newest stays.
                   Case{0, 16, 16}, Case{0, 0, 1}}) {
        TempDir dir;
        make_dumps(dir.path(), 1, c.dumps);
        write_text(dir / "pos-20250601T010000Z.dump.part", "unfinished");
        write_text(dir / "notes.txt", "foreign");
        // Day 00 sorts before the dumps, so pruning by bare name order would pick this one first.
        // It is protected twice: it is a folder, and its date does not exist.
        fs::create_directories(dir / "pos-20250600T000000Z.dump");

        prune_dumps(dir.path(), c.keep);

        std::vector<std::string> expected;
        for (int n = c.first_left; n <= c.dumps; ++n) {
            expected.push_back(dump_name(n));
        }
        EXPECT_EQ(names(list_dumps(dir.path())), expected) << "keep " << c.keep;
        EXPECT_TRUE(fs::exists(dir / "pos-20250601T010000Z.dump.part"));
        EXPECT_TRUE(fs::exists(dir / "notes.txt"));
        EXPECT_TRUE(fs::is_directory(dir / "pos-20250600T000000Z.dump"));
    }
}

TEST(BackupFolders, DumpStampsAreReadOnlyFromTheRunsOwnNameForm) {
    using namespace std::chrono;
    EXPECT_EQ(dump_stamp("pos-20250603T020000Z.dump"), sys_days(2025y / June / 3) + hours(2));
    // 2024 is a leap year, so February 29 is read; the same day in 2023 is refused below.
    EXPECT_EQ(dump_stamp("pos-20240229T235959Z.dump"),
              sys_days(2024y / February / 29) + hours(23) + minutes(59) + seconds(59));
    for (const char* name : {"pos-20230229T000000Z.dump", "pos-before-update.dump", "pos-1.dump",
                             "pos-20250603T020000Z.dump.part", "xpos-20250603T020000Z.dump",
                             // Stamps beyond what the system clock can count.
                             "pos-22630101T000000Z.dump", "pos-99991231T235959Z.dump",
                             "pos-16000101T000000Z.dump", "pos-00000101T000000Z.dump"}) {
        // A signed 64-bit count of nanoseconds reaches about 292 years either side of 1970,
        // roughly 1677 to 2262. On such a clock the years 2263, 9999, 1600 and 0000 would overflow
        // and turn into some other date if they were not refused.
        EXPECT_FALSE(dump_stamp(name)) << name;
    }
    // Just inside the clock's range still counts, and a folder listing shows only that one.
    EXPECT_TRUE(dump_stamp("pos-22620101T000000Z.dump"));
    TempDir dir;
    write_text(dir / "pos-22620101T000000Z.dump", "x");
    write_text(dir / "pos-22630101T000000Z.dump", "x");
    auto dumps = list_dumps(dir.path());
    ASSERT_EQ(dumps.size(), 1u);
    EXPECT_EQ(dumps[0].filename(), "pos-22620101T000000Z.dump");
}

TEST(BackupFolders, ForeignNamesAreNeverPrunedAndFutureDumpsGoFirst) {
    // The clock was ahead for two nights (2031), and a person left two files of their own.
    using namespace std::chrono;
    // The time is passed in, so what counts as future does not depend on the day the test runs.
    const auto now = sys_days(2025y / June / 20) + hours(12);
    TempDir dir;
    make_dumps(dir.path(), 1, 16);
    for (const char* name : {"pos-20310101T020000Z.dump", "pos-20310102T020000Z.dump",
                             "pos-before-update.dump", "pos-1.dump"}) {
        write_text(dir / name, "x");
    }
    auto dumps = list_dumps(dir.path());
    // The 16 June dumps and the two of 2031 count; the two files named by hand do not.
    ASSERT_EQ(dumps.size(), 18u);
    EXPECT_EQ(names(future_dumps(dumps, now)),
              (std::vector<std::string>{"pos-20310101T020000Z.dump", "pos-20310102T020000Z.dump"}));
    // Today's backup is judged by the newest dump that is not in the future.
    EXPECT_EQ(newest_dump(dumps, now), dir / dump_name(16));
    // When all dumps lie in the future there is no newest one, so a wrong clock cannot make a
    // backup look recent.
    EXPECT_FALSE(newest_dump({dir / "pos-20310101T020000Z.dump"}, now));

    // Four of 18 must go: first the two of 2031, then June 1 and 2, which leaves June 3 to 16. By
    // age alone, June 1 to 4 would go and the misdated dumps would hold two of the 14 places.
    prune_dumps(dir.path(), 14, now);
    std::vector<std::string> expected;
    for (int n = 3; n <= 16; ++n) {
        expected.push_back(dump_name(n));
    }
    EXPECT_EQ(names(list_dumps(dir.path())), expected);
    EXPECT_TRUE(fs::exists(dir / "pos-before-update.dump"));
    EXPECT_TRUE(fs::exists(dir / "pos-1.dump"));

    // With room to spare a future dump is kept: it is a real dump, only its date is wrong.
    TempDir roomy;
    make_dumps(roomy.path(), 1, 3);
    write_text(roomy / "pos-20310101T020000Z.dump", "x");
    prune_dumps(roomy.path(), 14, now);
    // Four dumps are fewer than the 14 to keep, so nothing is deleted.
    EXPECT_EQ(list_dumps(roomy.path()).size(), 4u);
}

TEST(BackupFolders, RemoveUnfinishedDumpsClearsOnlyPartsOfDumps) {
    LogCapture log;
    TempDir dir;
    write_text(dir / "pos-20250603T020000Z.dump", "finished");
    write_text(dir / "pos-20250603T020000Z.dump.part", "unfinished");
    write_text(dir / "pos-20250604T020000Z.dump.part", "unfinished");
    write_text(dir / "other.part", "foreign");
    write_text(dir / "pos-x.txt.part", "foreign");
    write_text(dir / "pos-before-update.dump.part", "foreign");
    write_text(dir / "POS-20250605T020000Z.dump.part", "foreign");
    // A folder stays even under the exact name of an unfinished dump; only plain files are
    // removed.
    fs::create_directories(dir / "pos-20250606T020000Z.dump.part");

    remove_unfinished_dumps(dir.path());

    // The expected names are in byte order, where capitals come before small letters, so "POS-"
    // stands ahead of "other".
    EXPECT_EQ(
        folder_names(dir.path()),
        (std::vector<std::string>{"POS-20250605T020000Z.dump.part", "other.part",
                                  "pos-20250603T020000Z.dump", "pos-20250606T020000Z.dump.part",
                                  "pos-before-update.dump.part", "pos-x.txt.part"}));
    auto lines = log.lines();
    // A folder is read in no promised order, so the log lines are sorted before they are compared.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "[INFO] removed a dump that was never finished: " +
                             path_text(dir / "pos-20250603T020000Z.dump.part"),
                         "[INFO] removed a dump that was never finished: " +
                             path_text(dir / "pos-20250604T020000Z.dump.part"),
                     }));

    remove_unfinished_dumps(dir / "missing"); // nothing happens
    EXPECT_EQ(log.lines().size(), 2u);
}

namespace tarvik {
namespace {

// A far folder others filled with names costs a bounded reading, however many there are.
TEST(BackupFolders, AFarFolderIsReadOnlyUpToItsCap) {
    TempDir dir;
    for (int i = 0; i < 50; ++i) {
        char name[40];
        // Two dumps a day, at 00:00 and 12:00, over days 1 to 25: i = 49 gives day 25 at 12:00.
        // All 50 names are different and valid, so only the cap can shorten the list.
        std::snprintf(name, sizeof name, "pos-202601%02dT%02d0000Z.dump", 1 + i / 2, i % 2 * 12);
        write_text(dir / name, "PGDMP");
    }
    EXPECT_EQ(list_dumps(dir.path()).size(), 50u);
    // Only the upper bound is checked, so which dumps are returned under a cap is left open. Do
    // not rely on getting the newest ones.
    EXPECT_LE(list_dumps(dir.path(), 10).size(), 10u);
    EXPECT_TRUE(list_dumps(dir.path(), 0).empty());
}

} // namespace
} // namespace tarvik
