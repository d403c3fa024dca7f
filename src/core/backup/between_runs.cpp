#include "core/backup/between_runs.hpp"

#include <mutex>
#include <string>

#include "core/server/service.hpp"

namespace tarvik {

Status between_runs(App& app, std::string_view what, const std::function<Status()>& action) {
    std::unique_lock maintenance(app.backups.maintenance(), std::try_to_lock);
    // A backup waiting for a restore to end already counts as running: it would start the
    // moment the restore ends.
    bool busy = !maintenance.owns_lock() || app.backups.running() || app.restores.running();
    if (busy) {
        std::string run = app.restores.running() ? "A restore" : "A backup";
        return fail_plain(run + " is running. " + std::string(what) + " once it has finished.");
    }
    return action();
}

Status stop_server_between_runs(App& app) {
    return between_runs(app, "Stop the server", [&app] { return stop_service(app.tools); });
}

} // namespace tarvik
