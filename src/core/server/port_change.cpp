// Moving the server to another port. The four places that hold the port are changed one
// after another with the service stopped in between. The first failure ends the change and
// puts every place that was already changed back on the old port, then starts the server
// there again: after a failed change the server runs, and the page, the settings file,
// postgresql.conf and the firewall rule name one port. The firewall rule goes back exactly as
// it was before the change (no rule, when there was none); rules netsh shows in words this
// program cannot read back are never deleted: the new port's rule goes beside them and only
// that rule is taken away again.

#include "core/server/port_change.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "core/common/log.hpp"
#include "core/common/maintenance_lock.hpp"
#include "core/server/server_config.hpp"
#include "core/server/start_problems.hpp"
#include "core/server/till_access.hpp"
#include "core/server/windows_integration.hpp"

namespace tarvik {

static Status change_port_between_runs(Environment& env, std::uint16_t new_port,
                                       ServiceTiming timing);

Status change_port(Environment& env, MaintenanceLock& maintenance, std::uint16_t new_port,
                   ServiceTiming timing) {
    // The change stops the server: never under a running backup or restore.
    return maintenance.between_runs(
        "Change the port", [&] { return change_port_between_runs(env, new_port, timing); });
}

static Status change_port_between_runs(Environment& env, std::uint16_t new_port,
                                       ServiceTiming timing) {
    // No second change interleaves. The settings themselves stay readable throughout: the
    // status shows the old port until the new one is in place.
    auto change = env.settings.begin_change();
    auto settings = env.copy_settings();
    if (!settings) {
        return fail(std::string(kNotInstalled));
    }
    if (new_port == settings->port) {
        return {};
    }
    // The page sends 0 for an empty box; refuse it before the service is touched.
    if (new_port == 0) {
        return fail_plain("Choose a port from 1 to 65535.");
    }
    // A port another program listens on would leave the server on the addresses that
    // program left free, and the tills talking to that program: refused before anything is
    // touched, in the install's words.
    if (auto taken = port_in_use_text(new_port, env.tools.port_use(new_port))) {
        return fail_plain(*taken);
    }
    Status changed =
        change_port_operation(env.tools, *settings, env.settings_path, new_port, timing);
    // Whatever the operation got to, the slot holds the port it left in the record.
    env.settings.update([&](Settings& s) { s.port = settings->port; });
    return changed;
}

Status change_port_operation(ToolRunner& tools, Settings& settings,
                             const std::filesystem::path& settings_path, std::uint16_t new_port,
                             ServiceTiming timing) {
    const std::uint16_t old_port = settings.port;
    const auto data = path_from_text(settings.data_dir);
    // How far the change got: what has to be put back on the old port after a failure.
    bool conf_written = false;
    bool firewall_touched = false;
    bool firewall_added = false; // beside rules that could not be read
    bool settings_saved = false;
    bool start_asked = false;
    // The rules of the program's name before the change, when netsh could say: a failed
    // change puts back exactly these (a rule a person narrowed stays narrow; no rule stays
    // none).
    std::optional<std::vector<FirewallRule>> firewall_before;

    // After any failure everything goes back to the old port, which the tills already use
    // and on which the server is known to run, and the server is started there again.
    auto back_to_old_port = [&](const std::string& why) -> Status {
        std::vector<std::string> left;
        auto note = [&left](const Status& outcome) {
            if (!outcome) {
                left.push_back(outcome.error());
            }
        };
        if (start_asked) {
            // A start that failed on the new port may still be under way.
            note(stop_service(tools, timing));
        }
        if (settings_saved) {
            note(save_settings(settings, settings_path));
        }
        if (firewall_touched && firewall_before) {
            note(restore_firewall_rules(tools, *firewall_before));
        } else if (firewall_added) {
            // What was there could not be read and was left alone: only the new rule goes.
            note(delete_firewall_port(tools, new_port));
        }
        if (conf_written) {
            note(write_postgresql_conf(data, old_port));
        }
        note(start_service(tools, timing));
        std::string text = why + "\nThe server stays on port " + std::to_string(old_port) + ".";
        if (!left.empty()) {
            text = why + "\nGoing back to port " + std::to_string(old_port) + " failed too:";
            for (const auto& problem : left) {
                text += "\n" + problem;
            }
        }
        return fail(text);
    };

    if (auto stopped = stop_service(tools, timing); !stopped) {
        return back_to_old_port(stopped.error());
    }
    if (auto written = write_postgresql_conf(data, new_port); !written) {
        return back_to_old_port(written.error());
    }
    conf_written = true;
    if (auto rules = read_firewall_rules(tools)) {
        firewall_before = *rules;
    }
    if (firewall_before) {
        // The same delete-then-add as at install: there may be no rule to delete.
        firewall_touched = true;
        if (auto opened = open_firewall_port(tools, new_port, till_network_in_use(settings));
            !opened) {
            return back_to_old_port(opened.error());
        }
    } else {
        // Rules netsh shows in words this program cannot read back are left as they are; the
        // rule for the new port goes beside them.
        if (auto added = add_firewall_port(tools, new_port, till_network_in_use(settings));
            !added) {
            return back_to_old_port(added.error());
        }
        firewall_added = true;
    }
    // The settings in memory move only with the file, so the page never shows a port that
    // is written nowhere and a retry of the same port is never taken as already done.
    Settings moved = settings;
    moved.port = new_port;
    if (auto saved = save_settings(moved, settings_path); !saved) {
        return back_to_old_port(saved.error());
    }
    settings_saved = true;
    start_asked = true;
    if (auto started = start_service(tools, timing); !started) {
        return back_to_old_port(started.error());
    }
    settings.port = new_port;
    if (firewall_added) {
        // The program's rule for the old port admits nothing now.
        if (auto removed = delete_firewall_port(tools, old_port); !removed) {
            log_warn("the firewall rule for the old port " + std::to_string(old_port) +
                     " could not be removed: " + removed.error());
        }
    }
    return {};
}

} // namespace tarvik
