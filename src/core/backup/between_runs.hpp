// Actions that would cut a running backup or restore short (stopping the server, moving it to
// another port) run only between them: a running pg_dump or pg_restore is never ended by them.
#pragma once

#include <functional>
#include <string_view>

#include "base/result.hpp"
#include "core/program/app.hpp"

namespace tarvik {

// Runs `action` holding the lock a backup and a restore share, so none starts meanwhile.
// When one runs, it is not waited for and nothing is done: the failure says so, as
// "A backup is running. " + `what` + " once it has finished." (or "A restore is running.").
Status between_runs(App& app, std::string_view what, const std::function<Status()>& action);

// The server's stop, as the page's and the tray's Stop ask for it.
Status stop_server_between_runs(App& app);

} // namespace tarvik
