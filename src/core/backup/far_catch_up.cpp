/*
 * Brings the far folder up to date between runs. A cheap comparison of the two folders comes
 * first, then the run flag and the maintenance lock are taken, in that order, and both folders are
 * listed again before copying. The outcome goes to the log and may clear the stored error, but a
 * failure here is not recorded as a failed run.
 */
#include "core/backup/far_catch_up.hpp"

#include <mutex>
#include <string>

#include "base/text.hpp"
#include "core/backup/backup.hpp"
#include "core/backup/backup_folders.hpp"
#include "core/backup/far_copy_state.hpp"
#include "core/common/log.hpp"

namespace tarvik {

// Order matters: missed_dumps passes over whatever is older than the newest copy there. Going
// oldest first, a failure halfway leaves the remaining dumps newer than the last one copied, so a
// later pass still finds them.
Result<std::size_t> copy_dumps_to_far_folder(const std::vector<std::filesystem::path>& dumps,
                                             const std::filesystem::path& far_folder,
                                             std::uint64_t keep,
                                             std::chrono::system_clock::time_point now) {
    std::size_t copied = 0;
    for (const auto& dump : dumps) {
        auto copy = copy_to_far_folder(dump, far_folder, keep, now);
        if (!copy) {
            return fail(copy.error());
        }
        ++copied;
    }
    return copied;
}

void catch_up_far_copy(App& app) {
    auto settings = app.copy_settings();
    if (!settings || settings->backup_dir.empty()) {
        return;
    }
    auto far = path_from_text(settings->backup_dir);
    auto local = local_backup_folder(path_from_text(settings->data_dir));
    auto now = std::chrono::system_clock::now();
    if (!far_folder_present(far) || !far_copy_state(list_dumps(local), far, now, false).behind) {
        return;
    }
    // From here the catch-up itself counts as a run, and another try_start returns false until the
    // guard calls finish.
    if (!app.backups.try_start()) {
        return;
    }
    // Declared before the lock, so on every return the lock is released first and the run flag is
    // cleared after it.
    struct Guard {
        Backups& backups;
        ~Guard() { backups.finish(); }
    } guard{app.backups};
    std::unique_lock restore(app.backups.maintenance(), std::try_to_lock);
    if (!restore.owns_lock()) {
        return;
    }

    // Lists both folders afresh, because a run may have ended between the check above and
    // try_start.
    auto copied = copy_dumps_to_far_folder(
        missed_dumps(list_dumps(local), list_dumps(far), settings->keep, now), far, settings->keep,
        now);
    // A lasting problem is written to the log once, not every pass.
    static std::mutex mutex;
    static std::string warned;
    std::lock_guard lock(mutex);
    if (!copied) {
        if (copied.error() != warned) {
            log_warn("the backup folder could not be brought up to date: " + copied.error());
            warned = copied.error();
        }
        return;
    }
    // Forgets the text, so the same problem is logged again if it comes back after a success.
    warned.clear();
    log_info("copied " + std::to_string(*copied) + " missed backup(s) to " + path_text(far));
    // The last run's far copy problem is over once the folder holds what it lacked.
    if (app.backups.last_error() && !app.backups.last_failure()) {
        // No recorded failure means the stored error came with a finished dump; the error of a
        // failed run stays.
        app.backups.clear_error();
    }
}

} // namespace tarvik
