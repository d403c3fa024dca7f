// What a backup run needs of the program: its surroundings, the maintenance lock, what the
// program knows of its backups, and the archive's gap check the run records.
#pragma once

#include "core/backup/backups.hpp"
#include "core/common/environment.hpp"
#include "core/common/maintenance_lock.hpp"
#include "core/protection/archive_check.hpp"
#include "core/protection/base_backup.hpp"

namespace tarvik {

struct BackupNeeds {
    Environment& env;
    MaintenanceLock& maintenance;
    Backups& backups;
    ArchiveCheck& archive_check;

    // The base backup the run makes beside its dump.
    BaseBackupNeeds base_backup() const {
        return {env, maintenance, archive_check, backups.step_limit()};
    }
};

} // namespace tarvik
