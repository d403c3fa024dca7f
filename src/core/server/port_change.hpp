// Moving the server to another port: configuration, firewall, settings and service in step.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/result.hpp"
#include "core/common/environment.hpp"
#include "core/common/maintenance_lock.hpp"
#include "core/server/service.hpp"

namespace tarvik {

// The command: holds the settings lock for the whole change.
Status change_port(Environment& env, MaintenanceLock& maintenance, std::uint16_t new_port,
                   ServiceTiming timing = {});
// The change itself, with the lock already held by the caller.
Status change_port_operation(ToolRunner& tools, Settings& settings,
                             const std::filesystem::path& settings_path, std::uint16_t new_port,
                             ServiceTiming timing = {});

} // namespace tarvik
