// What every PostgreSQL client tool the program runs gets in its environment: the password,
// and a limit on connecting, so a port that answers with something other than the server
// (or not at all) never keeps a run waiting.
#pragma once

#include <string>

#include "platform/platform.hpp"

namespace tarvik {

// Seconds a client tool tries to connect (connection and sign-in) before it gives up.
inline constexpr int kClientConnectSeconds = 10;

inline platform::EnvAdditions pg_client_env(std::string password) {
    return {{"PGPASSWORD", std::move(password)},
            {"PGCONNECT_TIMEOUT", std::to_string(kClientConnectSeconds)}};
}

} // namespace tarvik
