// What every PostgreSQL client tool the program runs gets in its environment: the password,
// and a limit on connecting, so a port that answers with something other than the server
// (or not at all) never keeps a run waiting.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"

namespace tarvik {

// Seconds a client tool tries to connect (connection and sign-in) before it gives up.
inline constexpr int kClientConnectSeconds = 10;

inline platform::EnvAdditions pg_client_env(std::string password) {
    return {{"PGPASSWORD", std::move(password)},
            {"PGCONNECT_TIMEOUT", std::to_string(kClientConnectSeconds)}};
}

// How every client tool the program runs reaches the server: over TCP on this machine only,
// as `user`, never asking for a password (it comes through PGPASSWORD), into `database` when
// one is named; then the tool's own arguments.
inline std::vector<std::string> local_login_args(std::uint16_t port, std::string_view user,
                                                 std::string_view database,
                                                 std::initializer_list<std::string> more) {
    std::vector<std::string> args = {"-h", "127.0.0.1",      "-p", std::to_string(port),
                                     "-U", std::string(user)};
    if (!database.empty()) {
        args.insert(args.end(), {"-d", std::string(database)});
    }
    args.push_back("-w");
    args.insert(args.end(), more);
    return args;
}

} // namespace tarvik
