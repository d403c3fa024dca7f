/*
 * Compares each status pass with the one before and gives a notice only on a change: a kind of
 * problem is told when it was absent last time, and an all-clear when the last kind is gone. The
 * three flags hold the previous pass, so a text that changes within a lasting kind stays silent.
 * Problems that begin on the same pass share one notice, a line each.
 */
#include "core/program/backup_alerts.hpp"

#include <vector>

#include "core/folders/backup_folders.hpp"

namespace tarvik {

std::optional<BackupNotice> BackupAlerts::update(const ServerStatus& status) {
    // A run that failed (not a far copy's problem, nor the advice to choose a far folder).
    bool failed = status.installed && status.backup_error && !status.backup_error_far &&
                  *status.backup_error != kNoBackupFolderMessage;
    bool late = status.installed && status.backup_late.has_value();
    bool far = status.installed && status.far_behind.has_value();

    std::vector<std::string> news;
    if (failed && !failed_) {
        news.push_back("The backup failed: " + *status.backup_error);
    }
    if (late && !late_) {
        news.push_back(*status.backup_late + ".");
    }
    if (far && !far_) {
        news.push_back(*status.far_behind + (status.far_behind->ends_with("?") ? "" : "."));
    }
    // Taken before the flags are overwritten: the all-clear below needs the previous pass.
    bool had = failed_ || late_ || far_;
    failed_ = failed, late_ = late, far_ = far;

    if (!news.empty()) {
        BackupNotice notice{"Backup problem", "", true};
        for (const auto& line : news) {
            notice.body += (notice.body.empty() ? "" : "\n") + line;
        }
        return notice;
    }
    if (had && !failed && !late && !far) {
        return BackupNotice{"Backups are fine again", "The newest backup is checked and in place.",
                            false};
    }
    return std::nullopt;
}

} // namespace tarvik
