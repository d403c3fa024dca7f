#include "core/program/status.hpp"

#include <system_error>

#include "base/local_time.hpp"
#include "base/text.hpp"
#include "core/backup/backup_check.hpp"
#include "core/backup/backup_folders.hpp"
#include "core/server/start_problems.hpp"
#include "platform/platform.hpp"

namespace tarvik {
namespace {

std::optional<std::string> last_write_local(const std::filesystem::path& file) {
    std::error_code ec;
    auto when = std::filesystem::last_write_time(file, ec);
    if (ec) {
        return std::nullopt;
    }
    auto sys = std::chrono::file_clock::to_sys(when);
    auto local = platform::to_local_time(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(sys));
    if (!local) {
        return std::nullopt;
    }
    return format_local_time(*local);
}

} // namespace

ServerStatus status_snapshot(App& app) {
    ServerStatus status;
    auto settings = app.copy_settings();
    if (!settings) {
        status.data_dir = path_text(app.program_data / "Tarvik" / "pos-db");
        return status;
    }
    status.installed = true;
    status.restoring = app.restores.running();
    auto service = app.service_watch.read(app.tools, app.client_count, app.pgsql_dir,
                                          settings->port, settings->pos_password);
    status.state = std::string(state_word(service.state));
    status.running = service.state == ServiceState::Running;
    status.clients = service.clients;
    status.port = settings->port;
    status.data_dir = settings->data_dir;
    if (service.state == ServiceState::Stopped) {
        auto lock = look_at_lock_file(path_from_text(settings->data_dir));
        if (lock.kind != LockFileLook::Kind::None) {
            status.start_problem = lock_file_text(lock);
            status.stale_lock = lock.kind == LockFileLook::Kind::Stale;
        } else {
            status.start_problem =
                port_in_use_text(settings->port, app.tools.port_use(settings->port));
        }
    }
    status.backup_dir = settings->backup_dir;
    status.local_backup_dir = path_text(local_backup_folder(path_from_text(settings->data_dir)));

    auto dumps = list_dumps(local_backup_folder(path_from_text(settings->data_dir)));
    status.backup_count = dumps.size();
    // A dump stamped after now is counted but is not shown as the last backup.
    if (auto newest = newest_dump(dumps, std::chrono::system_clock::now())) {
        status.last_backup = last_write_local(*newest);
        status.last_backup_checked =
            status.last_backup && was_checked(app.settings_path.parent_path(), *newest);
    }

    // The archiver's row came with this pass's count only while the server answers.
    auto archiver = status.running && status.clients ? app.client_count.archiver() : std::nullopt;
    auto protection = app.protection.look(*settings, archiver);
    status.protection = std::move(protection.line);
    status.protection_problems = std::move(protection.problems);
    status.protection_switch_on = protection.offer_switch_on;

    if (auto error = app.backups.last_error()) {
        status.backup_error = std::move(error);
        // A run that failed has a time of failure; a done run's problem is its far copy.
        status.backup_error_far = !app.backups.last_failure();
    } else if (settings->backup_dir.empty()) {
        status.backup_error = std::string(kNoBackupFolderMessage);
    }
    status.archive_gap = app.archive_check.gap();
    return status;
}

Json status_json(const ServerStatus& s) {
    Json problems = Json::array();
    for (const auto& problem : s.protection_problems) {
        problems.push(problem);
    }
    return Json::object({
        {"installed", s.installed},
        {"state", s.state},
        {"running", s.running},
        {"port", static_cast<unsigned>(s.port)},
        {"data_dir", s.data_dir},
        {"clients", s.clients ? Json(static_cast<std::uint64_t>(*s.clients)) : Json()},
        {"backup_dir", s.backup_dir},
        {"last_backup", Json::optional(s.last_backup)},
        {"last_backup_checked", s.last_backup_checked},
        {"backup_count", Json(s.backup_count)},
        {"backup_error", Json::optional(s.backup_error)},
        {"start_problem", Json::optional(s.start_problem)},
        {"stale_lock", s.stale_lock},
        {"local_backup_dir", s.local_backup_dir},
        {"backup_error_kind",
         s.backup_error ? Json(s.backup_error_far ? "far" : "backup") : Json()},
        {"protection", s.installed ? Json(s.protection) : Json()},
        {"protection_problems", problems},
        {"protection_switch_on", s.protection_switch_on},
        {"archive_gap", Json::optional(s.archive_gap)},
    });
}

} // namespace tarvik
