// The install sequence: from an empty data folder to a running, registered server.
// What it does, at length: docs/install.md.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "core/common/environment.hpp"

namespace tarvik {

struct InstallRequest {
    std::filesystem::path pgsql_dir;
    std::string data_dir;   // as typed
    std::string backup_dir; // as typed
    std::uint16_t port = 0;
    bool open_firewall = false;
    std::string pos_password = std::string(kDefaultPosPassword);
    std::string till_network = std::string(kSameNetworks);
};

// The label of the step with that number; empty for none.
std::string_view install_step_label(int step);
// The labels of the install's steps in the order they run, the firewall's only when asked.
std::vector<std::string_view> install_step_labels(bool open_firewall);

// Called after every step that ran: the step number and its outcome.
using InstallReport = std::function<void(int step, const Status& outcome)>;

std::string make_superuser_password();
// One step alone, as an install runs it, with nothing taken back. Steps 0, 4 and 7 append
// each folder they make to `made` (when given), the topmost first.
Status run_install_step(ToolRunner& tools, int step, const InstallRequest& request,
                        const std::string& superuser_password,
                        std::vector<std::filesystem::path>* made = nullptr);
Status run_install_steps(ToolRunner& tools, const InstallRequest& request,
                         const std::string& superuser_password, const InstallReport& report);
Status run_install(Environment& env, std::uint16_t port, const std::string& data_dir,
                   const std::string& backup_dir, bool open_firewall, const InstallReport& report);

} // namespace tarvik
