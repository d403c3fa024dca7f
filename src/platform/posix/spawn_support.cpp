#include "platform/posix/spawn_support.hpp"

#include <unistd.h>

extern char** environ;

namespace tarvik::platform {

std::vector<std::string> merged_environment(const EnvAdditions& additions) {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        std::string name = entry.substr(0, eq);
        bool replaced = false;
        for (const auto& [n, v] : additions) {
            replaced = replaced || n == name;
        }
        if (!replaced) {
            env.push_back(std::move(entry));
        }
    }
    for (const auto& [n, v] : additions) {
        env.push_back(n + "=" + v);
    }
    return env;
}

} // namespace tarvik::platform
