// The service's state and the client count for one status snapshot, at the least cost.
//
// A status pass runs every five seconds. The kept counting session is connected to the
// server the service runs: while it answers, that same server is still up, which is all a
// reading of the service manager would say. So once the service manager has said Running,
// the passes ask the session first and run "sc.exe query" only when the session cannot
// vouch for the server (none kept, it ended, it did not answer) or the last reading is a
// minute old. A stopped or restarted server ends the session's connection, so the card and
// the tray show the new state in the first pass after it, as before.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/common/tool_runner.hpp"
#include "core/server/client_count_session.hpp"
#include "core/server/service.hpp"

namespace tarvik {

// How long a reading of Running from the service manager is taken as current while the
// kept session answers.
inline constexpr std::chrono::seconds kServiceRecheck{60};

class ServiceWatch {
  public:
    using Clock = std::chrono::steady_clock;

    struct Reading {
        ServiceState state = ServiceState::NotInstalled;
        std::optional<std::uint32_t> clients; // only when Running and counted
    };

    // The state (query_service_state) and, when Running, the client count.
    Reading read(ToolRunner& tools, ClientCountSession& counter,
                 const std::filesystem::path& pgsql_dir, std::uint16_t port,
                 std::string_view pos_password);

    // The clock the minute is measured on (tests set their own).
    void set_clock(std::function<Clock::time_point()> now);

  private:
    Clock::time_point now();

    std::mutex mutex_; // guards the two below only
    std::function<Clock::time_point()> clock_;
    std::optional<Clock::time_point> running_read_at_; // the service manager said Running
};

} // namespace tarvik
