// The service registration, the data folder's access entry, the firewall rule and the
// start-up entry.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "core/common/settings.hpp"
#include "core/common/tool_runner.hpp"

namespace tarvik {

inline constexpr std::string_view kFirewallRuleName = "Tarvik POS DB";

std::vector<std::string> register_service_args(const std::filesystem::path& data_dir);
Status register_service(ToolRunner& tools, const std::filesystem::path& pgsql_dir,
                        const std::filesystem::path& data_dir);

// What the service manager does when the server ends without being asked: start it again
// after 10 s, then 30 s, then 60 s, counted afresh after a day without a failure.
std::vector<std::string> service_recovery_args();
Status set_service_recovery(ToolRunner& tools);

// Never fails: problems are logged ("icacls could not run: …", "icacls said: …").
void grant_folder_access(ToolRunner& tools, const std::filesystem::path& folder);

// The folder's own access list as icacls saves it (the file's bytes), so that
// restore_folder_access can put exactly that back. Not for a drive's top folder.
Result<std::string> save_folder_access(ToolRunner& tools, const std::filesystem::path& folder);
Status restore_folder_access(ToolRunner& tools, const std::filesystem::path& folder,
                             const std::string& saved);

// A firewall rule as netsh shows it, in the words netsh takes to add it again.
struct FirewallRule {
    std::string direction = "in";
    std::string action = "allow";
    std::string protocol = "TCP";
    std::string local_port = "any";
    std::string remote_ip = "any";
    std::string enabled = "yes";
    std::string profiles = "domain,private,public";
    std::string local_ip = "any";
    std::string remote_port = "any";
    std::string program = "any"; // or the program's full path, as shown
    std::string edge = "no";     // edge traversal: no, yes, deferapp, deferuser
    bool operator==(const FirewallRule&) const = default;
};

// "show rule name=… verbose": verbose shows the rule's program too.
std::vector<std::string> firewall_show_args();
// The rules in what "netsh advfirewall firewall show rule" printed; nothing when a rule
// holds a value this program cannot give back to netsh as it was (a translated keyword).
std::optional<std::vector<FirewallRule>> parse_firewall_rules(std::string_view shown);
// The rules named kFirewallRuleName as they are now (none is an empty list), or why they
// cannot be known.
Result<std::vector<FirewallRule>> read_firewall_rules(ToolRunner& tools);
// Makes the rules of that name exactly `rules` again (an empty list: no rule).
Status restore_firewall_rules(ToolRunner& tools, const std::vector<FirewallRule>& rules);
// The netsh arguments that add the rule again with every field as it was.
std::vector<std::string> firewall_rule_add_args(const FirewallRule& rule);

std::vector<std::string> firewall_delete_args();
// The rule admits the port from the tills' networks only: this machine's own subnets for
// "samenet", else the given address range (see till_network_in_use).
std::vector<std::string> firewall_add_args(std::uint16_t port,
                                           std::string_view till_network = kSameNetworks);
Status open_firewall_port(ToolRunner& tools, std::uint16_t port,
                          std::string_view till_network = kSameNetworks);
// For when the rules that are there could not be read back (netsh's words in another
// language): adds the program's rule for the port beside whatever is there, which stays as it
// is, and takes away only a rule of the program's name for that port again.
Status add_firewall_port(ToolRunner& tools, std::uint16_t port,
                         std::string_view till_network = kSameNetworks);
std::vector<std::string> firewall_delete_port_args(std::uint16_t port);
Status delete_firewall_port(ToolRunner& tools, std::uint16_t port);

// The start-up entry for the program at `program` (see platform::write_run_entry).
Status write_run_entry(const std::filesystem::path& program);

} // namespace tarvik
