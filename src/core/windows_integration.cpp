/*
 * Prepares Windows for the database server by running pg_ctl, icacls and netsh: it registers the
 * service, grants an account access to a folder and opens a firewall port. Registration and port
 * opening return a tool's failure to the caller, while the folder grant only logs it. The calls
 * share no state.
 */
#include "core/windows_integration.hpp"

#include "core/log.hpp"
#include "core/service.hpp"
#include "core/text.hpp"
#include "platform/platform.hpp"

namespace tarvik {

std::vector<std::string> register_service_args(const std::filesystem::path& data_dir) {
    return {"register", "-N", std::string(kServiceName), "-D", path_text(data_dir), "-S", "auto"};
}

Status register_service(ToolRunner& tools, const std::filesystem::path& pgsql_dir,
                        const std::filesystem::path& data_dir) {
    auto run = tools.run(path_text(pg_tool_path(pgsql_dir, "pg_ctl.exe")),
                         register_service_args(data_dir), {});
    // Two failures are told apart: the tool gave no result at all, or it ran and reported an
    // error, which is then described from its result.
    if (!run) {
        return fail(run.error());
    }
    if (!run->ok) {
        return fail(tool_failure_text(*run));
    }
    return {};
}

void grant_folder_access(ToolRunner& tools, const std::filesystem::path& folder) {
    auto user = platform::folder_grant_account();
    if (!user) {
        return;
    }
    // The entry is inherited by files and subfolders, gives full control and is added to those
    // already there.
    auto run =
        tools.run("icacls.exe", {path_text(folder), "/grant", *user + ":(OI)(CI)F", "/Q"}, {});
    if (!run) {
        log_warn("icacls could not run: " + run.error());
    } else if (!run->ok) {
        log_warn("icacls said: " + tool_failure_text(*run));
    }
}

std::vector<std::string> firewall_delete_args() {
    return {"advfirewall", "firewall", "delete", "rule", "name=" + std::string(kFirewallRuleName)};
}

std::vector<std::string> firewall_add_args(std::uint16_t port, std::string_view till_network) {
    return {"advfirewall",
            "firewall",
            "add",
            "rule",
            "name=" + std::string(kFirewallRuleName),
            "dir=in",
            "action=allow",
            "protocol=TCP",
            "localport=" + std::to_string(port),
            "remoteip=" + (till_network == kSameNetworks ? std::string("localsubnet")
                                                         : std::string(till_network))};
}

// netsh does not replace a rule of the same name when adding, so without the delete repeated calls
// would pile up rules and keep earlier ports open.
Status open_firewall_port(ToolRunner& tools, std::uint16_t port, std::string_view till_network) {
    // A rule of that name may or may not exist; whatever the delete says changes nothing.
    (void)tools.run("netsh.exe", firewall_delete_args(), {});
    auto run = tools.run("netsh.exe", firewall_add_args(port, till_network), {});
    if (!run) {
        return fail(run.error());
    }
    if (!run->ok) {
        return fail(tool_failure_text(*run));
    }
    return {};
}

Status write_run_entry(const std::filesystem::path& program) {
    return platform::write_run_entry(program);
}

} // namespace tarvik
