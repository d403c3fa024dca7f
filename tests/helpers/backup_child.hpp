// A backup run in a child process of its own process group, for tests that kill the run,
// pg_dump and all, at a moment they choose.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include "core/backup/backup.hpp"
#include "core/program/app.hpp"

namespace tarvik::testing {

// Starts one backup run in a child that leads a process group of its own; the child's
// process id, which is also its group's, or -1 when it could not be started.
inline pid_t start_backup_child(App& app) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::setpgid(0, 0);
        auto r = run_backup(app.backup_needs());
        ::_exit(r ? 0 : 1);
    }
    if (child > 0) {
        ::setpgid(child, child);
    }
    return child;
}

} // namespace tarvik::testing
