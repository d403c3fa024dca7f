#include "core/server/service.hpp"

#include <atomic>
#include <charconv>
#include <system_error>
#include <thread>

#include "base/text.hpp"
#include "core/common/database_names.hpp"
#include "core/common/log.hpp"
#include "core/server/service_files.hpp"
#include "core/server/windows_integration.hpp"

namespace tarvik {
namespace {

// The state for the text after "STATE:": its first word must be one character from 1 to 7.
ServiceState state_from_text(std::string_view text) {
    std::string rest = trim(text);
    if (rest.empty() || rest[0] < '1' || rest[0] > '7') {
        return ServiceState::NotInstalled;
    }
    // `rest` has no white space at its end, so the word is one character exactly when what
    // follows it is empty or begins with white space.
    std::string tail = repair_utf8(std::string_view(rest).substr(1));
    if (!tail.empty() && trim(tail).size() == tail.size()) {
        return ServiceState::NotInstalled;
    }
    switch (rest[0]) {
    case '1':
        return ServiceState::Stopped;
    case '4':
        return ServiceState::Running;
    default:
        return ServiceState::Changing;
    }
}

} // namespace

std::optional<std::uint32_t> parse_client_count(std::string_view text) {
    std::string digits = trim(text);
    std::string_view view = digits;
    if (!view.empty() && view.front() == '+') {
        view.remove_prefix(1);
    }
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), value);
    if (view.empty() || ec != std::errc() || end != view.data() + view.size()) {
        return std::nullopt;
    }
    return value;
}

std::string_view state_word(ServiceState state) {
    switch (state) {
    case ServiceState::Running:
        return "Running";
    case ServiceState::Stopped:
        return "Stopped";
    case ServiceState::Changing:
        return "Changing\xE2\x80\xA6";
    case ServiceState::NotInstalled:
        return "Not installed";
    }
    return "Not installed";
}

ServiceState parse_sc_query(std::string_view out) {
    while (!out.empty()) {
        auto end = out.find('\n');
        std::string_view line = out.substr(0, end);
        out = end == std::string_view::npos ? std::string_view() : out.substr(end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        auto colon = line.find(':');
        if (colon == std::string_view::npos || trim(line.substr(0, colon)) != "STATE") {
            continue;
        }
        return state_from_text(line.substr(colon + 1));
    }
    return ServiceState::NotInstalled;
}

Result<ToolOutput> run_sc(ToolRunner& tools, std::string_view verb) {
    // sc only asks the service manager and never waits for the service, so a run that takes
    // longer has hung; the status pass and the commands must not hang with it.
    return tools.run("sc.exe", {std::string(verb), std::string(kServiceName)}, {}, kToolLimit);
}

ServiceState query_service_state(ToolRunner& tools) {
    auto run = run_sc(tools, "query");
    if (!run) {
        log_warn_while("sc query", "sc query failed: " + run.error());
        return ServiceState::NotInstalled;
    }
    log_cleared("sc query", "sc query works again");
    return parse_sc_query(run->out);
}

namespace {

std::atomic<std::uint64_t> g_stops_asked{0};

// What a wait that ran out says: where the service stands, and where it was wanted.
Status still_not(ServiceState state, ServiceState wanted, std::chrono::milliseconds limit) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    return fail("the service is " + std::string(state_word(state)) + " after " +
                std::to_string(seconds) + " seconds, not " + std::string(state_word(wanted)));
}

} // namespace

Status wait_for_service_state(ToolRunner& tools, ServiceState wanted, ServiceTiming timing) {
    auto deadline = std::chrono::steady_clock::now() + timing.limit;
    ServiceState state = query_service_state(tools);
    while (state != wanted) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return still_not(state, wanted, timing.limit);
        }
        std::this_thread::sleep_for(timing.pause);
        state = query_service_state(tools);
    }
    return {};
}

namespace {

// Waits for a requested start: a service that was seen starting and is stopped again has
// failed, and is not waited for any longer.
Status wait_for_start(ToolRunner& tools, ServiceTiming timing) {
    auto deadline = std::chrono::steady_clock::now() + timing.limit;
    bool began = false;
    ServiceState state = query_service_state(tools);
    while (state != ServiceState::Running) {
        if (state == ServiceState::Changing) {
            began = true;
        } else if (state == ServiceState::Stopped && began) {
            return fail(std::string(kStoppedWhileStarting));
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return still_not(state, ServiceState::Running, timing.limit);
        }
        std::this_thread::sleep_for(timing.pause);
        state = query_service_state(tools);
    }
    return {};
}

// Asks the service manager for a start or a stop and waits for the wanted state. A start
// or stop still under way takes no new request (sc says 1061), so it is waited out first,
// within the same limit.
Status request_state(ToolRunner& tools, std::string_view verb, ServiceState wanted,
                     ServiceTiming timing) {
    auto deadline = std::chrono::steady_clock::now() + timing.limit;
    ServiceState state = query_service_state(tools);
    while (state == ServiceState::Changing && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(timing.pause);
        state = query_service_state(tools);
    }
    if (state == wanted) {
        return {};
    }
    if (state == ServiceState::Changing) {
        return still_not(state, wanted, timing.limit);
    }
    if (auto requested = tool_outcome(run_sc(tools, verb)); !requested) {
        return requested;
    }
    if (wanted == ServiceState::Running) {
        return wait_for_start(tools, timing);
    }
    return wait_for_service_state(tools, wanted, timing);
}

} // namespace

Status start_service(ToolRunner& tools, ServiceTiming timing) {
    return request_state(tools, "start", ServiceState::Running, timing);
}

Status stop_service(ToolRunner& tools, ServiceTiming timing) {
    // Counted before the request: a status pass that reads the stop knows it was asked.
    g_stops_asked.fetch_add(1);
    return request_state(tools, "stop", ServiceState::Stopped, timing);
}

std::uint64_t stops_asked() {
    return g_stops_asked.load();
}

Result<bool> ensure_service_registered(ToolRunner& tools, const std::filesystem::path& pgsql_dir,
                                       const std::filesystem::path& data_dir) {
    if (query_service_state(tools) != ServiceState::NotInstalled) {
        return false;
    }
    std::error_code ec;
    if (!std::filesystem::exists(data_dir / "PG_VERSION", ec) || ec) {
        return fail(path_text(data_dir) + " holds no database; uninstall and install again");
    }
    if (auto exposed = refuse_replaceable_service_files(pgsql_dir); !exposed) {
        return fail(exposed.error());
    }
    log_info("the service is missing; registering it again for " + path_text(data_dir));
    auto registered = register_service(tools, pgsql_dir, data_dir);
    if (!registered) {
        return fail(registered.error());
    }
    return true;
}

std::optional<std::uint32_t> count_clients(ToolRunner& tools,
                                           const std::filesystem::path& pgsql_dir,
                                           std::uint16_t port, std::string_view pos_password) {
    // A server that does not answer must not hold up the status pass: psql gives up
    // connecting after a few seconds, and the run itself has a limit.
    auto run = tools.run(path_text(pg_tool_path(pgsql_dir, "psql.exe")),
                         psql_args(port, kPosRole, kPosDatabase, client_count_statement()),
                         {{"PGPASSWORD", std::string(pos_password)},
                          {"PGCONNECT_TIMEOUT", std::to_string(kConnectTimeoutSeconds)}},
                         kToolLimit);
    if (!run) {
        log_warn_while("client count", "client count failed: " + run.error());
        return std::nullopt;
    }
    if (!run->ok) {
        log_warn_while("client count", "client count failed: " + tool_failure_text(*run));
        return std::nullopt;
    }
    log_cleared("client count", "the client count works again");
    return parse_client_count(run->out);
}

std::string client_count_statement() {
    // The counting session is itself connected to "pos": it is left out, so a shop whose
    // tills are all off reads 0, not 1.
    // Every name and operator is the catalog's own: the statement runs as the tills' role,
    // which may have a search_path of its own and objects in "public" named like these.
    return "SELECT pg_catalog.count(*) FROM pg_catalog.pg_stat_activity WHERE datname "
           "OPERATOR(pg_catalog.=) " +
           sql_literal(kPosDatabase) +
           " AND pid OPERATOR(pg_catalog.<>) pg_catalog.pg_backend_pid()";
}

Status stop_server_between_runs(ToolRunner& tools, MaintenanceLock& maintenance) {
    return maintenance.between_runs("Stop the server", [&tools] { return stop_service(tools); });
}

} // namespace tarvik
