#include <gtest/gtest.h>

#include <cstdio>

#include "base/text.hpp"
#include "common/fake_shell.hpp"
#include "common/test_support.hpp"
#include "core/backup/backup.hpp"
#include "core/backup/far_catch_up.hpp"
#include "core/folders/backup_folders.hpp"
#include "core/folders/far_copy_state.hpp"
#include "core/program/status.hpp"
#include "core/program/tray_look.hpp"
#include "helpers/far_folder.hpp"

using namespace tarvik;
using namespace tarvik::testing;
using namespace std::chrono_literals;

namespace {

std::string dump(int day) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "pos-202501%02dT020000Z.dump", day);
    return buf;
}

std::vector<fs::path> in(const fs::path& folder, std::initializer_list<int> days) {
    std::vector<fs::path> out;
    for (int day : days) {
        write_text(folder / dump(day), "PGDMP " + std::to_string(day));
        out.push_back(folder / dump(day));
    }
    return out;
}

const auto kNow = std::chrono::sys_days(std::chrono::year(2025) / 1 / 20) + 0h;

} // namespace

TEST(FarCopyState, BehindWhenTheNewestDumpHereIsNotThereOrTheFolderCannotBeRead) {
    struct Case {
        const char* what;
        std::initializer_list<int> local, far;
        bool far_exists, running, behind;
        int newest_copy; // 0: none
    };
    const Case cases[] = {
        {"up to date", {1, 2, 3}, {1, 2, 3}, true, false, false, 3},
        {"newest missing", {1, 2, 3}, {1, 2}, true, false, true, 2},
        {"empty far folder", {1, 2}, {}, true, false, true, 0},
        {"nothing here to copy", {}, {}, true, false, false, 0},
        {"older ones pruned there only", {1, 2, 3}, {3}, true, false, false, 3},
        // While a run copies its new dump, the one before it decides.
        {"a run copying its dump", {1, 2, 3}, {1, 2}, true, true, false, 2},
        {"a run, and behind before it", {1, 2, 3}, {1}, true, true, true, 1},
        {"folder gone", {1, 2}, {}, false, false, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        auto local = in(dir / "local", c.local);
        fs::path far = dir / "far";
        if (c.far_exists) {
            fs::create_directories(far);
            in(far, c.far);
        }
        // A dump dated in the future (the clock was once ahead) is never the newest.
        write_text(dir / "local" / "pos-21990101T020000Z.dump", "ahead");
        local.push_back(dir / "local" / "pos-21990101T020000Z.dump");
        auto state = far_copy_state(local, far, kNow, c.running);
        EXPECT_EQ(state.behind, c.behind);
        EXPECT_EQ(state.missing, !c.far_exists);
        EXPECT_EQ(state.newest_copy, c.newest_copy
                                         ? std::optional<fs::path>(far / dump(c.newest_copy))
                                         : std::nullopt);
    }
}

TEST(FarCopyState, MissedDumpsAreThoseHereThatTheFarFolderWouldKeep) {
    TempDir dir;
    auto local = in(dir / "local", {1, 2, 3, 4, 5});
    auto names = [](const std::vector<fs::path>& dumps) {
        std::vector<std::string> out;
        for (const auto& d : dumps) {
            out.push_back(path_text(d.filename()));
        }
        return out;
    };
    EXPECT_EQ(names(missed_dumps(local, in(dir / "a", {1, 2}), 3, kNow)),
              (std::vector<std::string>{dump(3), dump(4), dump(5)}));
    // Older ones it lacks were pruned there, or put here by hand: not missed.
    EXPECT_EQ(names(missed_dumps(local, in(dir / "b", {3}), 3, kNow)),
              (std::vector<std::string>{dump(4), dump(5)}));
    EXPECT_EQ(names(missed_dumps(local, in(dir / "d", {1, 3, 5}), 3, kNow)),
              (std::vector<std::string>{}));
    // Dumps of the far folder newer than ours take the room: nothing older is copied.
    EXPECT_EQ(names(missed_dumps(local, in(dir / "c", {6, 7, 8}), 3, kNow)),
              (std::vector<std::string>{}));
    // A new, empty far folder gets what it would keep.
    EXPECT_EQ(names(missed_dumps(local, {}, 3, kNow)),
              (std::vector<std::string>{dump(3), dump(4), dump(5)}));
    EXPECT_EQ(names(missed_dumps(local, {}, 0, kNow)), (std::vector<std::string>{dump(5)}));
}

namespace {

// pg_dump writes "PGDMP" to the file after "-f"; every dump reads back.
struct Shop : ::testing::Test {
    TempDir dir;
    ScriptedTools tools;
    App app{dir / "pgsql", dir / "Tarvik" / "dbserver.json", dir.path(), std::nullopt, tools};
    fs::path local = dir / "backups";
    fs::path far = dir / "far share" / "pos";

    Shop() {
        tools.on("pg_dump.exe", [](const ToolCall& call) -> Result<ToolOutput> {
            auto at = std::find(call.args.begin(), call.args.end(), "-f");
            write_text(path_from_text(*(at + 1)), "PGDMP");
            return output("");
        });
        tools.on("pg_restore.exe", output(""));
        tools.on("sc.exe", output(kScStopped));
        Settings s;
        s.port = 7432;
        s.data_dir = path_text(dir / "pos-db");
        install_far_folder(s, far);
        s.keep = 3;
        app.settings.replace(s);
        make_cluster_files(dir / "pos-db");
    }
};

} // namespace

TEST_F(Shop, AVanishedFarFolderIsNotMadeAgainAndGetsWhatItMissedOnceItIsBack) {
    in(local, {18});
    in(far, {16, 17, 18});

    // The share goes offline: the run keeps its dump here and says where the folder went.
    fs::rename(far, dir / "far share" / "away");
    ASSERT_TRUE(run_backup(app.backup_needs()));
    auto made = path_text(list_dumps(local).back().filename());
    EXPECT_EQ(app.backups.last_error(),
              "The backup folder " + path_text(far) +
                  " is not there: is the drive plugged in or the share reachable?");
    EXPECT_FALSE(app.backups.last_failure());
    EXPECT_FALSE(fs::exists(far));
    auto status = status_snapshot(app);
    EXPECT_EQ(status.far_behind, *app.backups.last_error());
    EXPECT_EQ(tray_icon_form(status), "problem");

    // Nothing copies while it is away.
    catch_up_far_copy(app.backup_needs());
    EXPECT_FALSE(fs::exists(far));

    // Back again: what it missed is copied, and the problem goes. An old dump here that the
    // folder would prune at once is not copied.
    fs::rename(dir / "far share" / "away", far);
    in(local, {1});
    catch_up_far_copy(app.backup_needs());
    EXPECT_EQ(folder_names(far), (std::vector<std::string>{dump(17), dump(18), made}));
    EXPECT_EQ(app.backups.last_error(), std::nullopt);
    auto after = status_snapshot(app);
    EXPECT_EQ(after.far_behind, std::nullopt);
    EXPECT_NE(tray_icon_form(after), "problem");
}

TEST_F(Shop, AfterARestartTheFarCopyIsStillBehindAndSaysSinceWhen) {
    // Two recent dumps here (the backups are not late), the older one there.
    auto now = std::chrono::system_clock::now();
    std::string older = dump_file_name(now - 26h), newer = dump_file_name(now - 2h);
    write_text(local / older, "PGDMP");
    write_text(local / newer, "PGDMP");
    write_text(far / older, "PGDMP");
    // A new App is a restart: nothing is remembered of the last run.
    auto status = status_snapshot(app);
    ASSERT_TRUE(status.far_behind);
    EXPECT_TRUE(starts_with(*status.far_behind, "No copy in the backup folder since "))
        << *status.far_behind;
    EXPECT_EQ(status_json(status).find("far_behind")->as_string(), *status.far_behind);
    EXPECT_NE(tray_status_line(status).find(" \xE2\x80\x94 backup folder behind"),
              std::string::npos)
        << tray_status_line(status);

    // A far folder newly saved that holds nothing yet.
    app.settings.update([&](Settings& s) { s.backup_dir = path_text(dir / "new far"); });
    fs::create_directories(dir / "new far");
    EXPECT_EQ(status_snapshot(app).far_behind, "No copy in the backup folder yet");

    // The next run copies its dump and what the folder missed.
    ASSERT_TRUE(run_backup(app.backup_needs()));
    EXPECT_EQ(folder_names(dir / "new far"), folder_names(local));
    EXPECT_EQ(status_snapshot(app).far_behind, std::nullopt);
}
