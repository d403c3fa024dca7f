// Moving the server to another port. The four places that hold the port are changed one
// after another with the service stopped in between; the first failure ends the change and
// nothing is undone.

#include "core/port_change.hpp"

#include <mutex>
#include <string>

#include "core/server_config.hpp"
#include "core/text.hpp"
#include "core/till_access.hpp"
#include "core/windows_integration.hpp"

namespace tarvik {

Status change_port(App& app, std::uint16_t new_port, ServiceTiming timing) {
    // No second change interleaves. The settings themselves stay readable throughout: the
    // status shows the old port until the new one is in place.
    std::lock_guard change(app.settings_change_mutex);
    auto settings = app.copy_settings();
    if (!settings) {
        return fail(std::string(kNotInstalled));
    }
    if (new_port == settings->port) {
        return {};
    }
    // The page sends 0 for an empty box; refuse it before the service is touched.
    if (new_port == 0) {
        return fail("Choose a port from 1 to 65535.");
    }
    Status changed =
        change_port_operation(app.tools, *settings, app.settings_path, new_port, timing);
    // Whatever the operation got to, the slot holds the port it left in the record.
    std::lock_guard lock(app.settings_mutex);
    if (app.settings) {
        app.settings->port = settings->port;
    }
    return changed;
}

Status change_port_operation(ToolRunner& tools, Settings& settings,
                             const std::filesystem::path& settings_path, std::uint16_t new_port,
                             ServiceTiming timing) {
    if (auto stopped = stop_service(tools, timing); !stopped) {
        return stopped;
    }
    if (auto written = write_postgresql_conf(path_from_text(settings.data_dir), new_port);
        !written) {
        return written;
    }
    // The same delete-then-add as at install: there may be no rule to delete.
    if (auto opened = open_firewall_port(tools, new_port, till_network_in_use(settings)); !opened) {
        return opened;
    }
    settings.port = new_port;
    if (auto saved = save_settings(settings, settings_path); !saved) {
        return saved;
    }
    return start_service(tools, timing);
}

} // namespace tarvik
