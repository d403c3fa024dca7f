/*
 * Carries out the server's dealings with Windows by running its tools: pg_ctl and sc for the
 * service, icacls for folder access and netsh for the firewall. The argument lists are built by
 * functions of their own, apart from the ones that run them. Folder access and firewall rules can
 * each be read, kept by the caller and put back later: access as the bytes icacls saved, rules as
 * FirewallRule values parsed from netsh's text. The parser therefore has to refuse a value that
 * firewall_rule_add_args could not hand back to netsh.
 */
#include "core/server/windows_integration.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

#include "base/text.hpp"
#include "core/common/log.hpp"
#include "core/server/service.hpp"
#include "platform/platform.hpp"

namespace tarvik {

std::vector<std::string> register_service_args(const std::filesystem::path& data_dir) {
    return {"register", "-N", std::string(kServiceName), "-D", path_text(data_dir), "-S", "auto"};
}

Status register_service(ToolRunner& tools, const std::filesystem::path& pgsql_dir,
                        const std::filesystem::path& data_dir) {
    auto registered = tool_outcome(tools.run(path_text(pg_tool_path(pgsql_dir, "pg_ctl.exe")),
                                             register_service_args(data_dir), {}));
    if (!registered) {
        return registered;
    }
    // A service without them stays down once killed; it still runs the tills, so the
    // registration stands without them.
    if (auto recovery = set_service_recovery(tools); !recovery) {
        log_warn("the service's restart after a failure could not be set: " + recovery.error());
    }
    return {};
}

// sc.exe takes the delays in milliseconds and the reset in seconds: a restart after 10 seconds,
// then 30, then 60 for the third failure and later ones, with the count back at zero after a day
// without a failure. It wants "reset=" and its value as separate words.
std::vector<std::string> service_recovery_args() {
    return {"failure",  std::string(kServiceName),
            "reset=",   "86400",
            "actions=", "restart/10000/restart/30000/restart/60000"};
}

Status set_service_recovery(ToolRunner& tools) {
    return tool_outcome(tools.run("sc.exe", service_recovery_args(), {}, kToolLimit));
}

// A failure is logged and not returned, so the caller goes on either way. (OI)(CI)F gives full
// control, inherited by the files and folders inside.
void grant_folder_access(ToolRunner& tools, const std::filesystem::path& folder) {
    auto user = platform::folder_grant_account();
    if (!user) {
        return;
    }
    auto run =
        tools.run("icacls.exe", {path_text(folder), "/grant", *user + ":(OI)(CI)F", "/Q"}, {});
    if (!run) {
        log_warn("icacls could not run: " + run.error());
    } else if (!run->ok) {
        log_warn("icacls said: " + tool_failure_text(*run));
    }
}

namespace {

namespace fs = std::filesystem;

// The folder named without a separator at its end: icacls saves a list under the folder's
// own name and restores it below the folder above.
fs::path plain_folder(const fs::path& folder) {
    return folder.has_filename() ? folder : folder.parent_path();
}

// Removes a private temporary folder on every path.
struct TempFolder {
    fs::path path;
    ~TempFolder() { (void)platform::remove_tree(path); }
};

} // namespace

Result<std::string> save_folder_access(ToolRunner& tools, const fs::path& folder) {
    const fs::path plain = plain_folder(folder);
    // The list is restored through the folder above, and a drive's top folder has none.
    if (!plain.has_filename() || plain.parent_path() == plain) {
        return fail(path_text(folder) + " is a drive's top folder");
    }
    auto temp = platform::make_private_temp_dir();
    if (!temp) {
        return fail("no temporary folder: " + temp.error());
    }
    // Declared before the stream below, so it is destroyed after it: the file is closed by the
    // time its folder is removed, which Windows needs.
    TempFolder cleanup{*temp};
    const fs::path file = *temp / "access.txt";
    // Without /T the list covers the folder itself and not what lies in it.
    auto run = tools.run("icacls.exe", {path_text(plain), "/save", path_text(file), "/Q"}, {});
    if (auto saved = tool_outcome(run); !saved) {
        return fail(saved.error());
    }
    std::ifstream in(file, std::ios::binary);
    // Read as raw bytes and never decoded, so that restore_folder_access can write back exactly
    // what icacls saved.
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in.is_open() || bytes.empty()) {
        return fail("icacls saved no access list");
    }
    return bytes;
}

Status restore_folder_access(ToolRunner& tools, const fs::path& folder, const std::string& saved) {
    auto temp = platform::make_private_temp_dir();
    if (!temp) {
        return fail("no temporary folder: " + temp.error());
    }
    TempFolder cleanup{*temp};
    const fs::path file = *temp / "access.txt";
    if (auto written = platform::write_file(file, saved, platform::FileAccess::CurrentUser);
        !written) {
        return fail(path_text(file) + ": " + written.error());
    }
    // For D:/pg/data the saved list names "data", so icacls is given D:/pg. A list saved from a
    // folder of another name would not reach this one.
    return tool_outcome(tools.run(
        "icacls.exe",
        {path_text(plain_folder(folder).parent_path()), "/restore", path_text(file), "/Q"}, {}));
}

// Without "verbose" netsh leaves out the Program line, and a rule limited to one program would
// come back open to all.
std::vector<std::string> firewall_show_args() {
    return {"advfirewall", "firewall", "show", "rule", "name=" + std::string(kFirewallRuleName),
            "verbose"};
}

namespace {

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// Looks at which characters occur and not at their order; an empty text fails.
bool only_of(std::string_view text, std::string_view allowed) {
    return !text.empty() && text.find_first_not_of(allowed) == std::string_view::npos;
}

// One rule's "Label: value" lines into the words netsh takes; nothing when a value is not
// one this program can give back unchanged.
std::optional<FirewallRule>
rule_from_fields(const std::vector<std::pair<std::string, std::string>>& fields) {
    // Labels are compared exactly, and the first line with the label counts.
    auto field = [&fields](std::string_view label) -> std::optional<std::string> {
        for (const auto& [key, value] : fields) {
            if (key == label) {
                return value;
            }
        }
        return std::nullopt;
    };
    auto direction = field("Direction");
    auto action = field("Action");
    auto protocol = field("Protocol");
    auto remote = field("RemoteIP");
    // These four have no default to fall back on, so a rule that lacks one is refused.
    if (!direction || !action || !protocol || !remote) {
        return std::nullopt;
    }
    FirewallRule rule;
    rule.direction = ascii_lower(*direction);
    rule.action = ascii_lower(*action);
    rule.protocol = ascii_lower(*protocol);
    if (rule.direction != "in" && rule.direction != "out") {
        return std::nullopt;
    }
    if (rule.action != "allow" && rule.action != "block" && rule.action != "bypass") {
        return std::nullopt;
    }
    if (rule.protocol == "tcp" || rule.protocol == "udp") {
        auto port = field("LocalPort");
        if (!port) {
            return std::nullopt;
        }
        rule.local_port = ascii_lower(*port);
        // "5432,6000-6010" passes; a word such as "RPC" does not.
        if (rule.local_port != "any" && !only_of(rule.local_port, "0123456789,-")) {
            return std::nullopt;
        }
        // The tests further down and in firewall_rule_add_args compare with the capital form, so
        // it has to be set here.
        rule.protocol = rule.protocol == "tcp" ? "TCP" : "UDP";
    } else if (rule.protocol != "any" && !only_of(rule.protocol, "0123456789")) {
        return std::nullopt;
    }
    rule.remote_ip = ascii_lower(*remote);
    // The letters a to f and the colon let IPv6 addresses through, the slash and the hyphen masks
    // and ranges.
    if (rule.remote_ip != "any" && rule.remote_ip != "localsubnet" &&
        !only_of(rule.remote_ip, "0123456789abcdef.:/,-")) {
        return std::nullopt;
    }
    // The fields a person may have set as well; one that is not shown keeps netsh's default.
    if (auto enabled = field("Enabled")) {
        rule.enabled = ascii_lower(*enabled);
        if (rule.enabled != "yes" && rule.enabled != "no") {
            return std::nullopt;
        }
    }
    if (auto profiles = field("Profiles")) {
        rule.profiles = ascii_lower(*profiles);
        std::string_view rest = rule.profiles;
        // Each name between commas is checked: "domain,private" takes two rounds. A comma at the
        // end leaves an empty name, which is refused.
        for (;;) {
            auto comma = rest.find(',');
            std::string_view profile = rest.substr(0, comma);
            if (profile != "domain" && profile != "private" && profile != "public" &&
                profile != "any") {
                return std::nullopt;
            }
            if (comma == std::string_view::npos) {
                break;
            }
            rest = rest.substr(comma + 1);
        }
    }
    if (auto local_ip = field("LocalIP")) {
        rule.local_ip = ascii_lower(*local_ip);
        if (rule.local_ip != "any" && !only_of(rule.local_ip, "0123456789abcdef.:/,-")) {
            return std::nullopt;
        }
    }
    if (rule.protocol == "TCP" || rule.protocol == "UDP") {
        if (auto remote_port = field("RemotePort")) {
            rule.remote_port = ascii_lower(*remote_port);
            if (rule.remote_port != "any" && !only_of(rule.remote_port, "0123456789,-")) {
                return std::nullopt;
            }
        }
    }
    if (auto edge = field("Edge traversal")) {
        // netsh shows this setting in other words than it takes: "Defer to application" has to go
        // back as "deferapp".
        std::string shown = ascii_lower(*edge);
        if (shown == "no" || shown == "yes") {
            rule.edge = shown;
        } else if (shown == "defer to application") {
            rule.edge = "deferapp";
        } else if (shown == "defer to user") {
            rule.edge = "deferuser";
        } else {
            return std::nullopt;
        }
    }
    if (auto program = field("Program"); program && !program->empty()) {
        // Only the word "any" is brought to lower case; a path keeps its spelling. No Windows path
        // holds a quote, so a value with one is refused.
        rule.program = ascii_lower(*program) == "any" ? "any" : *program;
        if (rule.program.find('"') != std::string::npos) {
            return std::nullopt;
        }
    }
    return rule;
}

} // namespace

std::optional<std::vector<FirewallRule>> parse_firewall_rules(std::string_view shown) {
    std::vector<std::string> lines;
    for (auto line : split_lines(shown)) {
        lines.push_back(trim(line));
    }
    // Each rule begins with its name line and a line of dashes under it.
    auto is_rule_start = [&lines](std::size_t i) {
        // The name alone cannot be told from other lines; the dashes after it mark the start. The
        // bounds test comes first because the last line has no line after it.
        return i + 1 < lines.size() && !lines[i].empty() && starts_with(lines[i + 1], "---");
    };
    std::vector<FirewallRule> rules;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!is_rule_start(i)) {
            continue;
        }
        std::vector<std::pair<std::string, std::string>> fields;
        // Starts past the name and the dashes and collects lines until the next rule begins or the
        // text ends.
        std::size_t j = i + 2;
        for (; j < lines.size() && !is_rule_start(j); ++j) {
            // Split at the first colon only, so the path in "Program: C:\tills\till.exe" keeps its
            // own.
            auto colon = lines[j].find(':');
            if (colon == std::string::npos) {
                continue;
            }
            fields.emplace_back(trim(std::string_view(lines[j]).substr(0, colon)),
                                trim(std::string_view(lines[j]).substr(colon + 1)));
        }
        auto rule = rule_from_fields(fields);
        // One rule that cannot be read gives up the whole list: restoring deletes all rules of the
        // name first, so a shorter list would lose this one.
        if (!rule) {
            return std::nullopt;
        }
        rules.push_back(*rule);
        // j stands on the next rule's name line or past the end; the loop's ++i then lands there.
        i = j - 1;
    }
    return rules;
}

Result<std::vector<FirewallRule>> read_firewall_rules(ToolRunner& tools) {
    auto run = tools.run("netsh.exe", firewall_show_args(), {});
    if (!run) {
        return fail(run.error());
    }
    if (!run->ok) {
        // netsh's words when there is no such rule; anything else is a failure to read.
        if (run->out.find("No rules match the specified criteria") != std::string::npos) {
            return std::vector<FirewallRule>{};
        }
        return fail(tool_failure_text(*run));
    }
    auto rules = parse_firewall_rules(run->out);
    // netsh reported success, so there was a rule to show. An empty list here means its text was
    // not understood and must not pass for "no rule".
    if (!rules || rules->empty()) {
        return fail("netsh showed the firewall rule in words this program cannot read back");
    }
    return *rules;
}

Status restore_firewall_rules(ToolRunner& tools, const std::vector<FirewallRule>& rules) {
    // netsh adds a rule even when one of that name exists, so without the delete the old rules
    // would stand beside the restored ones.
    auto deleted = tools.run("netsh.exe", firewall_delete_args(), {});
    if (auto outcome = tool_outcome(deleted); !outcome) {
        // There may have been no rule to delete; anything left stands in the way.
        auto left = read_firewall_rules(tools);
        if (!left || !left->empty()) {
            return outcome;
        }
    }
    // The first rule netsh refuses ends the loop; those added before it stay.
    for (const auto& rule : rules) {
        if (auto added = tool_outcome(tools.run("netsh.exe", firewall_rule_add_args(rule), {}));
            !added) {
            return added;
        }
    }
    return {};
}

std::vector<std::string> firewall_rule_add_args(const FirewallRule& rule) {
    std::vector<std::string> args = {"advfirewall",
                                     "firewall",
                                     "add",
                                     "rule",
                                     "name=" + std::string(kFirewallRuleName),
                                     "dir=" + rule.direction,
                                     "action=" + rule.action,
                                     "protocol=" + rule.protocol};
    // netsh accepts ports only together with TCP or UDP.
    if (rule.protocol == "TCP" || rule.protocol == "UDP") {
        args.push_back("localport=" + rule.local_port);
        args.push_back("remoteport=" + rule.remote_port);
    }
    args.push_back("remoteip=" + rule.remote_ip);
    args.push_back("localip=" + rule.local_ip);
    args.push_back("enable=" + rule.enabled);
    args.push_back("profile=" + rule.profiles);
    if (rule.direction == "in") {
        args.push_back("edge=" + rule.edge); // netsh takes it for inbound rules only
    }
    // "any" is said by leaving the argument out, since program= expects a path.
    if (rule.program != "any") {
        args.push_back("program=" + rule.program);
    }
    return args;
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

Status open_firewall_port(ToolRunner& tools, std::uint16_t port, std::string_view till_network) {
    // A rule of that name may or may not exist; whatever the delete says changes nothing.
    (void)tools.run("netsh.exe", firewall_delete_args(), {});
    return tool_outcome(tools.run("netsh.exe", firewall_add_args(port, till_network), {}));
}

// Leaves rules that already have the name in place, unlike open_firewall_port, so two ports can be
// open at once until delete_firewall_port takes one away.
Status add_firewall_port(ToolRunner& tools, std::uint16_t port, std::string_view till_network) {
    return tool_outcome(tools.run("netsh.exe", firewall_add_args(port, till_network), {}));
}

// Direction, protocol and port narrow the match; by name alone, as in firewall_delete_args, netsh
// would delete the rules for other ports too.
std::vector<std::string> firewall_delete_port_args(std::uint16_t port) {
    return {"advfirewall",
            "firewall",
            "delete",
            "rule",
            "name=" + std::string(kFirewallRuleName),
            "dir=in",
            "protocol=TCP",
            "localport=" + std::to_string(port)};
}

Status delete_firewall_port(ToolRunner& tools, std::uint16_t port) {
    return tool_outcome(tools.run("netsh.exe", firewall_delete_port_args(port), {}));
}

Status write_run_entry(const std::filesystem::path& program) {
    return platform::write_run_entry(program);
}

} // namespace tarvik
