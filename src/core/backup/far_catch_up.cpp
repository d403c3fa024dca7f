#include "core/backup/far_catch_up.hpp"

#include <mutex>
#include <string>

#include "base/text.hpp"
#include "core/backup/backup.hpp"
#include "core/common/log.hpp"
#include "core/folders/backup_folders.hpp"
#include "core/folders/far_copy_state.hpp"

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

void catch_up_far_copy(const BackupNeeds& needs) {
    auto settings = needs.env.copy_settings();
    if (!settings || settings->backup_dir.empty()) {
        return;
    }
    auto far = path_from_text(settings->backup_dir);
    auto local = local_backup_folder(path_from_text(settings->data_dir));
    auto now = std::chrono::system_clock::now();
    if (!far_folder_present(far) || !far_copy_state(list_dumps(local), far, now, false).behind) {
        return;
    }
    // Never beside a backup or a restore: it would copy what they are changing.
    auto run = needs.maintenance.try_begin(RunKind::backup, MaintenanceLock::Wait::not_at_all);
    if (!run) {
        return;
    }

    auto copied = copy_dumps_to_far_folder(
        missed_dumps(list_dumps(local), list_dumps(far, kFarDumpNamesRead), settings->keep, now),
        far, settings->keep, now);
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
    warned.clear();
    log_info("copied " + std::to_string(*copied) + " missed backup(s) to " + path_text(far));
    // The last run's far copy problem is over once the folder holds what it lacked.
    if (needs.backups.last_error() && !needs.backups.last_failure()) {
        needs.backups.clear_error();
    }
}

} // namespace tarvik
