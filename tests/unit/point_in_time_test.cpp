// The checks before a restore to a moment (which base backup, which segments, the gaps, the
// bounds on offer), the restore command as the server's shell runs it, the journal and the
// names of the data folders kept aside.
#include <gtest/gtest.h>

#include "base/sha256.hpp"
#include "base/text.hpp"
#include "common/test_support.hpp"
#include "core/folders/archive_names.hpp"
#include "core/folders/far_ledger.hpp"
#include "core/protection/keeping.hpp"
#include "core/restore/kept_folders.hpp"
#include "core/restore/point_in_time.hpp"
#include "core/restore/point_in_time_plan.hpp"
#include "core/restore/restore_journal.hpp"
#include "core/restore/wal_fetch.hpp"
#include "platform/platform.hpp"

using namespace tarvik;
using namespace tarvik::testing;
using namespace std::chrono_literals;

namespace {

using std::chrono::sys_seconds;

// This is 2027-01-15 08:00:00 UTC, the moment that appears as text in the label, the recovery
// settings and the kept folder names below. A new value here means changing those texts as well.
const sys_seconds kT0{std::chrono::seconds(1'800'000'000)};

// The location, the file name and the timeline are given separately so that a test can make them
// contradict each other.
std::string label(const std::string& lsn, const std::string& file, int timeline = 1) {
    return "START WAL LOCATION: " + lsn + " (file " + file + ")\n" + "CHECKPOINT LOCATION: " + lsn +
           "\nBACKUP METHOD: streamed\nBACKUP FROM: primary\n" +
           "START TIME: 2027-01-15 08:00:00 UTC\nLABEL: pg_basebackup base backup\n" +
           "START TIMELINE: " + std::to_string(timeline) + "\n";
}

// The time is set after the text is written, because writing would move it to the present. These
// file times are how the tests say when a backup ended or a segment was archived.
void touch(const fs::path& file, sys_seconds when, const std::string& text = "") {
    write_text(file, text);
    fs::last_write_time(file, std::chrono::file_clock::from_sys(when));
}

class Plan : public ::testing::Test {
  protected:
    // Has to stay above the two folders, because members are initialised in the order they are
    // declared and both paths are built from it.
    TempDir dir;
    fs::path local = dir / "backups";
    fs::path far = dir / "far";

    static constexpr std::uint64_t kShop = 7307198420357418241ull;
    // What this install entered in the ledger as it copied to the far folder.
    FarLedger ledger;

    // A base backup starting in `segment` on `timeline`, ended (its .backup file) at `ended`;
    // one in the far folder is entered in the ledger as its far copy enters it.
    void base(const fs::path& folder, sys_seconds stamp, std::uint64_t segment, sys_seconds ended,
              int timeline = 1) {
        auto b = folder / base_backup_name(stamp);
        auto seg = wal_segment_name(timeline, segment);
        char lsn[32];
        std::snprintf(lsn, sizeof lsn, "0/%llX", (unsigned long long)(segment << 24 | 0x28));
        touch(b / "backup_label", ended, label(lsn, seg, timeline));
        touch(b / "backup_manifest", ended + 3600s, "{}");
        touch(archive_folder(folder) / (seg + ".00000028.backup"), ended);
        if (folder == far) {
            ledger.add_base({base_backup_name(stamp), sha256_hex("{}"), kShop,
                             static_cast<std::uint32_t>(timeline), segment << 24 | 0x28,
                             (segment << 24) + 0x100, ended});
        }
    }
    void segment(const fs::path& folder, std::uint64_t n, sys_seconds archived, int timeline = 1) {
        touch(archive_folder(folder) / wal_segment_name(timeline, n), archived);
        if (folder == far) {
            ledger.add_wal({wal_segment_name(timeline, n), 0, sha256_hex(""), archived});
        }
    }
    ArchiveView view() {
        return read_archives(local, far, {std::make_shared<FarLedger>(ledger), kShop});
    }
};

TEST_F(Plan, TheNewestBaseBackupThatEndedBeforeTheMomentAndTheSegmentThatReachesIt) {
    base(local, kT0, 2, kT0 + 10s);
    base(far, kT0 + 1000s, 5, kT0 + 1010s);
    // Segment n is archived 300 * (n - 1) seconds after kT0: segment 2 at 300, 5 at 1200, 6 at
    // 1500 and 8 at 2100. The last of these is the protected_up_to expected below, and segment 9
    // at 9000 does not extend it.
    for (std::uint64_t n = 2; n <= 8; ++n) {
        // Segment 4 is only in the far folder, which counts as well.
        segment(n == 4 ? far : local, n, kT0 + std::chrono::seconds(300 * (n - 1)));
    }
    segment(local, 9, kT0 + 9000s, 2); // another timeline: never followed from timeline 1

    auto bounds = moment_bounds(view());
    EXPECT_EQ(bounds.oldest, kT0 + 10s);
    EXPECT_EQ(bounds.protected_up_to, kT0 + 2100s);

    struct Case {
        std::optional<sys_seconds> target;
        std::string base; // "" when refused
        std::uint64_t last;
    };
    // The last segment is the first one archived after the moment. For 500 that is segment 3,
    // archived at 600, as segment 2 at 300 is too early; for 1501 it is segment 7, archived at
    // 1800.
    const std::vector<Case> cases = {
        {kT0 + 500s, base_backup_name(kT0), 3},           // before the newer base ended
        {kT0 + 1010s, base_backup_name(kT0 + 1000s), 5},  // the newer one, just ended
        {kT0 + 1501s, base_backup_name(kT0 + 1000s), 7},  // segment 6 was archived before it
        {kT0 + 5000s, base_backup_name(kT0 + 1000s), 8},  // after everything: the latest
        {std::nullopt, base_backup_name(kT0 + 1000s), 8}, // the latest
        {kT0 + 9s, "", 0},                                // before the oldest base ended
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target ? std::to_string((*c.target - kT0).count()) : "latest");
        auto plan = plan_point_in_time(view(), c.target);
        if (c.base.empty()) {
            ASSERT_FALSE(plan);
            EXPECT_NE(plan.error().find("cannot be brought back to a moment before that"),
                      std::string::npos);
            // A refused plan holds no value, so the checks below must not look into it.
            continue;
        }
        ASSERT_TRUE(plan) << plan.error();
        EXPECT_EQ(plan->base.name, c.base);
        EXPECT_EQ(plan->last_segment, c.last);
        // A target is kept only when the archive reaches beyond it. At 5000 seconds everything
        // ends at 2100, so the plan drops the target and goes to the end, as it does when none is
        // given. In this table segment 8 marks exactly those rows.
        EXPECT_EQ(plan->target.has_value(), c.target && c.last != 8);
    }
}

// A restore to a moment on timeline 1 began timeline 2 in segment 4; the sales after it are
// on timeline 2, and timeline 1's later segments (and a base backup taken on it after the
// branch, by a program on the old data) are what the restore abandoned.
TEST_F(Plan, TheRestoreFollowsTheHistoryOfTheServersTimelineNeverTheAbandonedOne) {
    base(local, kT0, 2, kT0 + 10s);
    for (std::uint64_t n = 2; n <= 8; ++n) {
        segment(local, n, kT0 + std::chrono::seconds(100 * n));
    }
    base(local, kT0 + 650s, 6, kT0 + 660s); // on timeline 1 after the branch
    const std::string history = "1\t0/4000100\tbefore 2027-01-15 08:05:00+00\n";
    touch(archive_folder(far) / "00000002.history", kT0 + 900s, history);
    ledger.add_wal({"00000002.history", history.size(), sha256_hex(history), kT0 + 900s});
    for (std::uint64_t n = 4; n <= 6; ++n) {
        segment(far, n, kT0 + std::chrono::seconds(1000 + 100 * n), 2);
    }
    // The program's data folder is gone: timeline 2 is the newest that holds WAL.
    for (auto timeline : {std::optional<std::uint32_t>(2), std::optional<std::uint32_t>()}) {
        auto plan = plan_point_in_time(view(), std::nullopt, timeline);
        ASSERT_TRUE(plan) << plan.error();
        EXPECT_EQ(plan->timeline, 2u);
        EXPECT_EQ(plan->base.name, base_backup_name(kT0));
        EXPECT_EQ(plan->last_segment, 6u);
        std::vector<std::string> names;
        for (const auto& f : plan->files) {
            names.push_back(f.name);
        }
        EXPECT_EQ(names,
                  (std::vector<std::string>{"00000002.history", wal_segment_name(1, 2),
                                            wal_segment_name(1, 3), wal_segment_name(2, 4),
                                            wal_segment_name(2, 5), wal_segment_name(2, 6)}));
        EXPECT_EQ(plan->reaches, kT0 + 1600s);
    }
    EXPECT_EQ(moment_bounds(view(), 2).protected_up_to, kT0 + 1600s);
    // The old timeline itself is still there to follow, when the server runs on it.
    auto old = plan_point_in_time(view(), std::nullopt, 1);
    ASSERT_TRUE(old) << old.error();
    EXPECT_EQ(old->base.name, base_backup_name(kT0 + 650s));
    EXPECT_EQ(old->last_segment, 8u);
    // A timeline without its history is never guessed at.
    auto unknown = plan_point_in_time(view(), std::nullopt, 3);
    ASSERT_FALSE(unknown);
    EXPECT_NE(unknown.error().find("00000003.history"), std::string::npos) << unknown.error();
}

TEST_F(Plan, AGapIsRefusedBeyondItAndNamed) {
    base(local, kT0, 2, kT0 + 10s);
    // Segment n is archived 100 * n seconds after kT0, and 4 is left out. Protection therefore
    // ends with segment 3 at 300 seconds, although 5 and 6 are there.
    for (std::uint64_t n : {2, 3, 5, 6}) {
        segment(local, n, kT0 + std::chrono::seconds(100 * n));
    }
    EXPECT_EQ(moment_bounds(view()).protected_up_to, kT0 + 300s);
    // Segment 3, archived at 300, covers this moment, so the gap behind it does no harm.
    ASSERT_TRUE(plan_point_in_time(view(), kT0 + 250s));
    // The moment at 450 seconds would need segment 5, and the latest would need 6. Both ways lead
    // through 4, so both are refused with its name.
    for (auto target : {std::optional<sys_seconds>(kT0 + 450s), std::optional<sys_seconds>()}) {
        auto plan = plan_point_in_time(view(), target);
        ASSERT_FALSE(plan);
        EXPECT_NE(plan.error().find(wal_segment_name(1, 4) + " is in neither backup folder"),
                  std::string::npos)
            << plan.error();
    }
    // Without the base backup's first segment nothing can be restored.
    fs::remove(archive_folder(local) / wal_segment_name(1, 2));
    auto plan = plan_point_in_time(view(), std::nullopt);
    ASSERT_FALSE(plan);
    // Segment 4 is still absent as well, but the lack of the starting segment is what gets
    // reported.
    EXPECT_NE(plan.error().find("lacks the first piece"), std::string::npos) << plan.error();
}

// pg_receivewal's newest segment, still being written into the far folder: the restore
// replays it when no whole copy is there, and nothing beyond it.
TEST_F(Plan, TheStreamedPartOfTheNewestSegmentServesAndEndsTheRun) {
    base(local, kT0, 2, kT0 + 10s);
    segment(local, 2, kT0 + 100s);
    segment(local, 3, kT0 + 200s);
    auto streamed = [&](std::uint64_t n, sys_seconds at) {
        touch(archive_folder(far) / (wal_segment_name(1, n) + ".partial"), at);
    };
    streamed(4, kT0 + 290s);
    // The part's own file time is not the archive's word: it claims no later moment than
    // the segment before it.
    EXPECT_EQ(moment_bounds(view()).protected_up_to, kT0 + 200s);
    for (auto target : {std::optional<sys_seconds>(), std::optional<sys_seconds>(kT0 + 250s)}) {
        auto plan = plan_point_in_time(view(), target);
        ASSERT_TRUE(plan) << plan.error();
        EXPECT_EQ(plan->last_segment, 4u);
    }
    // A whole copy of the segment wins over the part, and the run goes on after it.
    segment(local, 4, kT0 + 300s);
    streamed(5, kT0 + 390s);
    auto plan = plan_point_in_time(view(), std::nullopt);
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->last_segment, 5u);
    EXPECT_EQ(moment_bounds(view()).protected_up_to, kT0 + 300s);
    // A part that follows no segment that counts is not replayed.
    streamed(8, kT0 + 900s);
    EXPECT_EQ(plan_point_in_time(view(), std::nullopt)->last_segment, 5u);
    // A part is the end of what can be replayed: a later segment beyond it is a gap.
    segment(local, 6, kT0 + 500s);
    plan = plan_point_in_time(view(), std::nullopt);
    ASSERT_FALSE(plan);
    EXPECT_NE(plan.error().find(wal_segment_name(1, 6)), std::string::npos) << plan.error();
}

// The far folder is a share others may write: only what the ledger names counts, as the
// ledger names it.
TEST_F(Plan, OfTheFarFolderOnlyWhatTheLedgerNamesCounts) {
    base(far, kT0, 2, kT0 + 10s);
    for (std::uint64_t n = 2; n <= 4; ++n) {
        segment(far, n, kT0 + std::chrono::seconds(100 * n));
    }
    const auto real = view();
    ASSERT_EQ(real.base_backups.size(), 1u);
    EXPECT_EQ(moment_bounds(real).protected_up_to, kT0 + 400s);

    // Planted: a newer base backup with its label and manifest, the next segments of its own,
    // one beyond them with a later time, and a real name with other bytes of another size.
    const sys_seconds planted = kT0 + 86400s * 365 * 70;
    auto b = far / base_backup_name(planted);
    touch(b / "backup_label", planted, label("0/5000028", wal_segment_name(1, 5)));
    touch(b / "backup_manifest", planted, "{}");
    touch(b / "postgresql.auto.conf", planted, "restore_command = 'id > /tmp/owned'\n");
    for (std::uint64_t n = 5; n <= 9; ++n) {
        touch(archive_folder(far) / wal_segment_name(1, n), planted);
    }
    touch(archive_folder(far) / wal_segment_name(1, 3), planted, "other bytes");
    auto seen = view();
    ASSERT_EQ(seen.base_backups.size(), 1u);
    EXPECT_EQ(seen.base_backups[0].name, base_backup_name(kT0));
    EXPECT_EQ(seen.base_backups[0].ended, kT0 + 10s); // the ledger's, not a file's time
    // Segment 3 no longer counts: the run from the real base backup ends before it.
    auto plan = plan_point_in_time(seen, std::nullopt);
    ASSERT_FALSE(plan);
    EXPECT_NE(plan.error().find(wal_segment_name(1, 3)), std::string::npos) << plan.error();
    touch(archive_folder(far) / wal_segment_name(1, 3), kT0 + 300s);
    plan = plan_point_in_time(view(), std::nullopt);
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->base.name, base_backup_name(kT0));
    EXPECT_EQ(plan->last_segment, 4u);
    EXPECT_EQ(moment_bounds(view()).protected_up_to, kT0 + 400s);

    // A ledger's base backup whose manifest was replaced, or that is another cluster's, or
    // no ledger at all: the far folder then serves nothing.
    touch(far / base_backup_name(kT0) / "backup_manifest", kT0, "{ }");
    EXPECT_TRUE(view().base_backups.empty());
    touch(far / base_backup_name(kT0) / "backup_manifest", kT0, "{}");
    EXPECT_EQ(read_archives(local, far, {std::make_shared<FarLedger>(ledger), kShop + 1})
                  .base_backups.size(),
              0u);
    auto nothing = read_archives(local, far, {});
    EXPECT_TRUE(nothing.base_backups.empty());
    EXPECT_TRUE(nothing.segments.empty());
}

TEST_F(Plan, TheLocalCopyOfABaseBackupServesBeforeTheFarOne) {
    base(local, kT0, 2, kT0 + 10s);
    base(far, kT0, 2, kT0 + 10s);
    segment(local, 2, kT0 + 100s);
    auto plan = plan_point_in_time(view(), std::nullopt);
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->base.place, ArchivePlace::Local);
    EXPECT_EQ(plan->base.path, local / base_backup_name(kT0));
}

TEST_F(Plan, NoBaseBackupAndNoRoom) {
    // Segments alone offer nothing: without a base backup there is no oldest moment and no plan.
    segment(local, 2, kT0);
    EXPECT_FALSE(moment_bounds(view()).oldest);
    EXPECT_FALSE(plan_point_in_time(view(), std::nullopt));
    // A folder named as a base backup without its label or manifest is not one.
    fs::create_directories(local / base_backup_name(kT0));
    EXPECT_TRUE(view().base_backups.empty());

    base(local, kT0, 2, kT0 + 10s);
    // A file of known size inside the backup shows that the contents of its subfolders are
    // counted.
    touch(local / base_backup_name(kT0) / "base" / "1" / "1259", kT0, std::string(5000, 'x'));
    auto plan = plan_point_in_time(view(), std::nullopt);
    ASSERT_TRUE(plan) << plan.error();
    // A lower bound, since the label and the manifest are in the backup too and may add their
    // bytes. Room for four segments is expected on top of the copied files.
    EXPECT_GE(plan->bytes_needed, 5000u + 4 * kWalSegmentSize);
    // The exact amount is enough, and one byte less is refused.
    EXPECT_TRUE(check_free_space(*plan, plan->bytes_needed));
    auto short_of = check_free_space(*plan, plan->bytes_needed - 1);
    ASSERT_FALSE(short_of);
    EXPECT_TRUE(starts_with(short_of.error(), "The data folder's disk has ")) << short_of.error();
}

TEST(BackupLabel, ReadsTheStartAndRefusesWhatDoesNotAgree) {
    auto ok = parse_backup_label(label("0/3000028", "000000010000000000000003"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->timeline, 1u);
    EXPECT_EQ(ok->segment, 3u);
    // The three values belong together: 0x3000028 shifted right by 24 bits is segment 3, the
    // number at the end of the file name.
    EXPECT_EQ(ok->lsn, 0x3000028u);
    // The second entry claims timeline 2 while its file name starts with timeline 1. After it come
    // a location that is not a number, a line without a file name, and an empty text.
    for (const auto& bad : {label("0/3000028", "000000010000000000000004"), // file disagrees
                            label("0/3000028", "000000010000000000000003", 2),
                            label("nonsense", "000000010000000000000003"),
                            std::string("START WAL LOCATION: 0/3000028\n"), std::string()}) {
        EXPECT_FALSE(parse_backup_label(bad)) << bad;
    }
}

// The restore and the keeping read a base backup's start through one reader: a label read
// two ways (two start lines, a start its own file name disagrees with) counts for neither.
TEST(BackupLabel, TheRestoreAndTheKeepingReadTheSameStartOrNone) {
    const std::string ok = label("0/3000028", "000000010000000000000003");
    const std::string second_start =
        "START WAL LOCATION: 0/5000028 (file 000000010000000000000005)\n";
    struct Case {
        const char* what;
        std::string text;
        std::optional<LabelStart> want;
    };
    const Case cases[] = {
        {"as the server writes it", ok, LabelStart{1, 3, 0x3000028}},
        {"a second start line", ok + second_start, std::nullopt},
        {"a second start line before the first", second_start + ok, std::nullopt},
        {"the same start line twice",
         ok + "START WAL LOCATION: 0/3000028 (file 000000010000000000000003)\n", std::nullopt},
        {"a second timeline line", ok + "START TIMELINE: 1\n", std::nullopt},
        {"a file name that disagrees with the position",
         label("0/3000028", "000000010000000000000004"), std::nullopt},
        {"a timeline line that disagrees", label("0/3000028", "000000010000000000000003", 2),
         std::nullopt},
        {"a signed timeline",
         "START WAL LOCATION: 0/3000028 (file 000000010000000000000003)\n"
         "START TIMELINE: +1\n",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path base = dir / base_backup_name(kT0);
        write_text(base / "backup_label", c.text);
        write_text(base / "backup_manifest", "{}");
        EXPECT_EQ(parse_backup_label(c.text), c.want);
        EXPECT_EQ(read_backup_label(base), c.want);
        auto kept = base_backup_start(base);
        EXPECT_EQ(kept.has_value(), c.want.has_value());
        if (kept && c.want) {
            EXPECT_EQ(std::pair(kept->timeline, kept->segment),
                      std::pair(c.want->timeline, c.want->segment));
        }
        EXPECT_EQ(read_archives(dir.path(), std::nullopt, {}).base_backups.size(),
                  c.want ? 1u : 0u);
    }
    // A file too long to be a label is not read at all.
    TempDir dir;
    write_text(dir / "backup_label", ok + std::string(64 * 1024, '#') + "\n");
    EXPECT_EQ(read_backup_label(dir.path()), std::nullopt);
}

// The restore command as the server hands it to sh: %f and %p replaced, %% made one %.
TEST(RestoreCommand, CopiesFromTheLocalArchiveElseTheFarOneWhateverThePathsHold) {
    if (kWindowsPaths) {
        GTEST_SKIP() << "the server's shell there is cmd";
    }
    TempDir dir;
    auto local = dir / "it's 100% local ö";
    auto far = dir / "far $(share) é";
    fs::create_directories(local);
    fs::create_directories(far);
    write_text(local / "000000010000000000000002", "from local");
    write_text(far / "000000010000000000000003", "from far");
    write_text(far / "000000010000000000000004.partial", "streamed");
    write_text(far / "000000010000000000000002.partial", "streamed, older");
    auto command = restore_command_text(local, far);
    auto run = [&](const std::string& file) {
        std::string line;
        for (std::size_t i = 0; i < command.size(); ++i) {
            if (command[i] == '%' && i + 1 < command.size()) {
                char c = command[++i];
                line += c == 'f'   ? file
                        : c == 'p' ? path_text(dir / "pg_wal" / "RECOVERYXLOG")
                                   : std::string(1, c);
            } else {
                line += command[i];
            }
        }
        fs::create_directories(dir / "pg_wal");
        fs::remove(dir / "pg_wal" / "RECOVERYXLOG");
        auto r = run_tool("/bin/sh", {"-c", line + " 2>/dev/null"});
        return r && r->ok ? read_file(dir / "pg_wal" / "RECOVERYXLOG") : std::string("(failed)");
    };
    EXPECT_EQ(run("000000010000000000000002"), "from local");
    EXPECT_EQ(run("000000010000000000000003"), "from far");
    EXPECT_EQ(run("000000010000000000000004"), "streamed");
    EXPECT_EQ(run("000000010000000000000005"), "(failed)");
    EXPECT_FALSE(fs::exists(dir / "share"));
    // A part the server archived itself when it was promoted serves the same way.
    write_text(local / "000000010000000000000005.partial", "ended here");
    EXPECT_EQ(run("000000010000000000000005"), "ended here");
}

TEST(RestoreCommand, NamesTheLocalArchiveFromTheDataFolderWhenItSitsBeside) {
    // The server runs the command in its data folder: the local archive beside it is named
    // relative to it, in ASCII, whatever the folders above are called.
    const fs::path shop = fs::path("/srv") / "Kasse \xc3\xb6";
    EXPECT_EQ(local_archive_for_server(shop / "pos-db", shop / "backups"),
              fs::path("..") / "backups" / "wal");
    // A closing slash adds an empty last element to the path. The parent must still be found as
    // the shop folder, not as the data folder itself.
    EXPECT_EQ(local_archive_for_server(path_from_text(path_text(shop / "pos-db") + "/"),
                                       shop / "backups"),
              fs::path("..") / "backups" / "wal");
    // An archive that does not sit beside the data folder keeps its full path.
    EXPECT_EQ(local_archive_for_server(shop / "pos-db", "/elsewhere/backups"),
              fs::path("/elsewhere/backups") / "wal");
}

TEST(RestoreCommand, TheProgramsOwnFormAndTheConfigurationLines) {
    // The folders in hex of their UTF-8: nothing in the command but ASCII, and no '%' but the
    // server's own.
    TempDir dir;
    write_text(dir / "tarvik-dbserver.exe", "");
    auto command = restore_command_text(dir / "B 1%" / "wal",
                                        dir.path() / path_from_text("Sicherung \xc3\xa9"),
                                        dir / "tarvik-dbserver.exe");
    EXPECT_EQ(command, "\"" + path_text(platform::ascii_path(dir / "tarvik-dbserver.exe")) +
                           "\" --fetch-wal " + hex_text(path_text(dir / "B 1%" / "wal")) + " " +
                           hex_text(path_text(dir.path() / path_from_text("Sicherung \xc3\xa9"))) +
                           " %f \"%p\"");
    // In postgresql.conf the value's quotes and backslashes are doubled.
    EXPECT_EQ(recovery_settings_text("copy \"C:\\it's\\%f\"", sys_seconds(1'800'000'000s), 3),
              "# A restore to a moment; taken out again once the server is restored.\n"
              "restore_command = 'copy \"C:\\\\it''s\\\\%f\"'\n"
              "recovery_target_timeline = '3'\n"
              "recovery_target_time = '2027-01-15 08:00:00+00'\n"
              "recovery_target_action = 'promote'\n");
}

TEST(RestoreJournalFile, RoundTripsAndRefusesWhatItCannotRead) {
    TempDir dir;
    auto path = restore_journal_path(dir.path());
    auto none = read_restore_journal(path);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    for (auto phase : {JournalPhase::Stopping, JournalPhase::Moving, JournalPhase::Started,
                       JournalPhase::Restored}) {
        RestoreJournal j{phase,
                         dir / "pos db ö",
                         dir / "pos db ö.replaced-x",
                         false,
                         dir / "pos db ö.restoring-x",
                         dir / "backups" / "wal-staged"};
        ASSERT_TRUE(write_restore_journal(path, j));
        auto back = read_restore_journal(path);
        ASSERT_TRUE(back && *back);
        EXPECT_TRUE(**back == j);
    }
    for (const std::string bad :
         {"{", R"({"phase":"moving","dataDir":"","kept":"k"})",
          R"({"phase":"later","dataDir":"d","kept":"k"})",
          // Bytes that are no UTF-8 would be written back as others.
          "{\"phase\":\"restored\",\"dataDir\":\"d\",\"kept\":\"d.\x96\"}"}) {
        write_text(path, bad);
        EXPECT_FALSE(read_restore_journal(path)) << bad;
        EXPECT_TRUE(fs::exists(path));
    }
}

TEST(KeptFolders, OnlyTheDataFoldersOwnKeptNamesAreListedAndRemoved) {
    TempDir dir;
    auto data = dir / "pos-db";
    auto kept = kept_folder_path(data, kT0);
    EXPECT_EQ(kept.filename(), "pos-db.replaced-20270115T080000Z");
    EXPECT_EQ(kept_folder_path(path_from_text(path_text(data) + "/"), kT0), kept);
    // Only the second name fits. The others are the data folder itself, a name with something
    // after the stamp, one that belongs to another folder, and one whose stamp is cut short.
    for (const auto& name :
         {std::string("pos-db"), std::string("pos-db.replaced-20270115T080000Z"),
          std::string("pos-db.replaced-20270115T080001Z.part"),
          std::string("other.replaced-20270115T080000Z"), std::string("pos-db.replaced-2027")}) {
        fs::create_directories(dir / name / "base");
    }
    write_text(dir / "pos-db.replaced-20270116T080000Z", "a file, not a folder");
    auto listed = kept_folders(data);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].path, kept);
    // A name handed in for removal must meet the same conditions as a listed one. That shuts out
    // the data folder, another folder's copy, a path that climbs upwards, and a plain file with a
    // fitting name.
    for (const auto& refused : {"pos-db", "other.replaced-20270115T080000Z", "../pos-db",
                                "pos-db.replaced-20270116T080000Z"}) {
        EXPECT_FALSE(remove_kept_folder(data, refused)) << refused;
    }
    ASSERT_TRUE(remove_kept_folder(data, listed[0].name));
    EXPECT_FALSE(fs::exists(kept));
    EXPECT_TRUE(fs::exists(data / "base"));
}

} // namespace

namespace {

// A service whose stop may be refused; the requests it was given, in order.
struct MomentService {
    ScriptedTools tools;
    bool running = true;
    bool refuse_stop = false;
    std::vector<std::string> requests;

    MomentService() {
        tools.on("sc.exe", [this](const ToolCall& c) -> Result<ToolOutput> {
            const std::string& verb = c.args[0];
            if (verb == "query") {
                return output(
                    std::string("SERVICE_NAME: TarvikPosDb\n        STATE              : ") +
                    (running ? "4  RUNNING\n" : "1  STOPPED\n"));
            }
            requests.push_back(verb);
            if (verb == "stop" && refuse_stop) {
                return output("", "[SC] ControlService FAILED 1051", false);
            }
            running = verb == "start";
            return output("");
        });
    }
};

} // namespace

// Before the server replays anything: what each failure puts back, and the words. Nothing is
// stopped before the base backup is staged; the steps from 4 on put the data folder back as
// a whole, which starts the service once.
TEST_F(Plan, ARestoreToAMomentThatFailsEarlyPutsBackWhatItChangedLastFirst) {
    const fs::path data = dir / "data";
    write_text(data / "PG_VERSION", "15\n");
    write_text(dir / "a file", "where the journal's folder should be");
    struct Case {
        std::string what;
        std::vector<std::string> requests; // to the service, in order
        std::size_t reported;              // steps reported; the last one failed
        std::string lead;                  // the message before the step's own words
    };
    const Case cases[] = {
        {"no base backup", {}, 1, ""},
        {"the server does not stop", {"stop"}, 3, ""},
        {"the journal cannot be written", {}, 3, ""},
        {"the staged base backup cannot be put in place", {"stop", "start"}, 5, ""},
        {"the base backup cannot be copied", {}, 2, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.what == "the server does not stop") {
            base(local, kT0, 2, kT0 + 10s);
            segment(local, 2, kT0 + 20s);
        }
        if (c.what == "the base backup cannot be copied") {
            std::error_code no_links; // Wine makes none: the case is left to the other systems
            fs::create_symlink(dir / "nowhere", local / base_backup_name(kT0) / "dangling",
                               no_links);
            if (no_links) {
                continue;
            }
        }
        const auto staged = path_from_text(path_text(data) + ".restoring-20270115T090000Z");
        MomentService service;
        service.refuse_stop = c.what == "the server does not stop";
        service.tools.on("pg_verifybackup.exe", [&](const ToolCall&) -> Result<ToolOutput> {
            if (c.what == "the staged base backup cannot be put in place") {
                // Something takes the staged folder away before it is renamed.
                fs::remove_all(staged);
            }
            return output("");
        });
        MomentInputs in;
        in.pgsql_dir = dir / "pgsql";
        in.data_dir = data;
        in.local_folder = local;
        in.journal = c.what == "the journal cannot be written" ? dir / "a file" / "journal.json"
                                                               : dir / "journal.json";
        in.port = 7432;
        in.when = kT0 + 3600s;
        in.service = {std::chrono::milliseconds(200), std::chrono::milliseconds(1)};
        if (kWindowsPaths) {
            in.fetch_program = dir / "tarvik-dbserver.exe"; // the server's restore_command
        }
        std::vector<std::pair<int, Status>> reports;
        auto r = restore_to_moment(
            service.tools, in,
            [&](int step, const Status& outcome) { reports.emplace_back(step, outcome); },
            [](std::optional<sys_seconds>) {});
        ASSERT_FALSE(r);
        ASSERT_EQ(reports.size(), c.reported);
        for (std::size_t i = 0; i < reports.size(); ++i) {
            EXPECT_EQ(reports[i].first, static_cast<int>(i) + 1);
            EXPECT_EQ(reports[i].second.ok(), i + 1 < reports.size());
        }
        EXPECT_EQ(r.error(), std::string(kNothingChanged) + c.lead + reports.back().second.error());
        EXPECT_EQ(service.requests, c.requests);
        EXPECT_TRUE(service.running);
        EXPECT_EQ(read_file(data / "PG_VERSION"), "15\n");
        EXPECT_FALSE(fs::exists(kept_folder_path(data, in.when)));
        EXPECT_FALSE(fs::exists(in.journal));
        EXPECT_FALSE(fs::exists(staged));
    }
}
