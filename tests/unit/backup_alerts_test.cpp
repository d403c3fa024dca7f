#include <gtest/gtest.h>

#include "core/folders/backup_folders.hpp"
#include "core/program/backup_alerts.hpp"

using namespace tarvik;

namespace {

struct Pass {
    std::optional<std::string> error;
    bool error_far = false;
    std::optional<std::string> late, far;
    // The notice expected after this pass: "" none, else "problem: <body>" or "clear".
    std::string notice;
};

} // namespace

TEST(BackupAlerts, OnceWhenAProblemComesAndOnceWhenAllHaveCleared) {
    const std::string no_folder(kNoBackupFolderMessage);
    const Pass passes[] = {
        {std::nullopt, false, std::nullopt, std::nullopt, ""},
        {"pg_dump: error: boom", false, std::nullopt, std::nullopt,
         "problem: The backup failed: pg_dump: error: boom"},
        // The same failure on the next passes, or the next try failing again: no repeat.
        {"pg_dump: error: boom", false, std::nullopt, std::nullopt, ""},
        {"pg_dump: error: other words", false, std::nullopt, std::nullopt, ""},
        // It goes stale as well: that is news.
        {"pg_dump: error: boom", false, "No checked backup since Monday 02:00", std::nullopt,
         "problem: No checked backup since Monday 02:00."},
        {std::nullopt, false, std::nullopt, std::nullopt, "clear"},
        {std::nullopt, false, std::nullopt, std::nullopt, ""},
        // The far copy: its state from the folders decides, not the run's message.
        {"/far: access denied", true, std::nullopt, std::nullopt, ""},
        {"/far: access denied", true, std::nullopt,
         "No copy in the backup folder since Monday 02:00",
         "problem: No copy in the backup folder since Monday 02:00."},
        {std::nullopt, false, std::nullopt, "The backup folder /far is not there: is it?", ""},
        {std::nullopt, false, std::nullopt, std::nullopt, "clear"},
        // Advice to choose a far folder is no failure.
        {no_folder, false, std::nullopt, std::nullopt, ""},
    };
    BackupAlerts alerts;
    int i = 0;
    for (const auto& p : passes) {
        SCOPED_TRACE(i++);
        ServerStatus s;
        s.installed = true;
        s.backup_error = p.error;
        s.backup_error_far = p.error_far;
        s.backup_late = p.late;
        s.far_behind = p.far;
        auto notice = alerts.update(s);
        std::string got = !notice ? "" : notice->problem ? "problem: " + notice->body : "clear";
        EXPECT_EQ(got, p.notice);
        if (notice) {
            EXPECT_EQ(notice->title, notice->problem ? "Backup problem" : "Backups are fine again");
        }
    }
}

TEST(BackupAlerts, AProblemAlreadyThereAtStartIsToldAndTwoNewOnesInOneNotice) {
    BackupAlerts alerts;
    ServerStatus s;
    s.installed = true;
    s.backup_late = "No checked backup since Monday 02:00";
    s.far_behind = "No copy in the backup folder yet";
    auto notice = alerts.update(s);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->body,
              "No checked backup since Monday 02:00.\nNo copy in the backup folder yet.");
    EXPECT_FALSE(alerts.update(s));
    // Not installed: nothing to tell, and nothing to clear.
    BackupAlerts fresh;
    EXPECT_FALSE(fresh.update(ServerStatus{}));
}
