// The service registration, the data folder's access entry, the firewall rule and the
// start-up entry.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/settings.hpp"
#include "core/tool_runner.hpp"

namespace tarvik {

inline constexpr std::string_view kFirewallRuleName = "Tarvik POS DB";

std::vector<std::string> register_service_args(const std::filesystem::path& data_dir);
Status register_service(ToolRunner& tools, const std::filesystem::path& pgsql_dir,
                        const std::filesystem::path& data_dir);

// Never fails: problems are logged ("icacls could not run: …", "icacls said: …").
void grant_folder_access(ToolRunner& tools, const std::filesystem::path& folder);

std::vector<std::string> firewall_delete_args();
// The rule admits the port from the tills' networks only: this machine's own subnets for
// "samenet", else the given address range (see till_network_in_use).
std::vector<std::string> firewall_add_args(std::uint16_t port,
                                           std::string_view till_network = kSameNetworks);
Status open_firewall_port(ToolRunner& tools, std::uint16_t port,
                          std::string_view till_network = kSameNetworks);

// The start-up entry for the program at `program` (see platform::write_run_entry).
Status write_run_entry(const std::filesystem::path& program);

} // namespace tarvik
