// The database service "TarvikPosDb": its state, start and stop with a bounded wait,
// registration again when it has vanished, and the count of connected clients.
// What it does, at length: docs/server.md.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "core/common/maintenance_lock.hpp"
#include "core/common/tool_runner.hpp"

namespace tarvik {

inline constexpr std::string_view kServiceName = "TarvikPosDb";

// How long one run of sc or of the client count's psql may take before it is ended, and how
// long psql tries to connect.
inline constexpr std::chrono::milliseconds kToolLimit{15000};
inline constexpr int kConnectTimeoutSeconds = 5;

inline constexpr std::string_view kStoppedWhileStarting =
    "the service stopped again while it was starting";

enum class ServiceState { Running, Stopped, Changing, NotInstalled };

// "Running", "Stopped", "Changing…" (U+2026), "Not installed".
std::string_view state_word(ServiceState state);

// How long a start or stop is waited for, and the pause between two readings.
struct ServiceTiming {
    std::chrono::milliseconds limit{30000};
    std::chrono::milliseconds pause{500};
};

// The state from the output of "sc.exe query" (first line labelled exactly STATE decides).
ServiceState parse_sc_query(std::string_view out);

Result<ToolOutput> run_sc(ToolRunner& tools, std::string_view verb);
ServiceState query_service_state(ToolRunner& tools);
Status wait_for_service_state(ToolRunner& tools, ServiceState wanted, ServiceTiming timing = {});
Status start_service(ToolRunner& tools, ServiceTiming timing = {});
Status stop_service(ToolRunner& tools, ServiceTiming timing = {});
// How many stops of the service this program has asked for since it started (any thread).
std::uint64_t stops_asked();
// The server's stop as the page's and the tray's Stop ask for it: only between runs, so a
// running pg_dump or pg_restore is never ended by it.
Status stop_server_between_runs(ToolRunner& tools, MaintenanceLock& maintenance);
// true when the service had vanished and was registered again.
Result<bool> ensure_service_registered(ToolRunner& tools, const std::filesystem::path& pgsql_dir,
                                       const std::filesystem::path& data_dir);
// The statement that counts the connections to "pos", leaving out its own session.
std::string client_count_statement();
// The count from psql's answer (white space around it and a leading "+" allowed).
std::optional<std::uint32_t> parse_client_count(std::string_view text);
// Connections to "pos", counted as "tarvik_pos" with its password by one psql run; nothing
// when no count.
std::optional<std::uint32_t> count_clients(ToolRunner& tools,
                                           const std::filesystem::path& pgsql_dir,
                                           std::uint16_t port, std::string_view pos_password);

} // namespace tarvik
