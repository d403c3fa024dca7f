// The contexts the capabilities are handed, built on their own for a test: the program's
// surroundings, and beside them only the capabilities a backup run needs.
#pragma once

#include "core/backup/backup_needs.hpp"
#include "core/common/environment.hpp"

namespace tarvik::test {

struct BackupContext : Environment {
    using Environment::Environment;

    MaintenanceLock maintenance;
    Backups backups;
    ArchiveCheck archive_check;

    BackupNeeds needs() { return {*this, maintenance, backups, archive_check}; }
};

} // namespace tarvik::test
