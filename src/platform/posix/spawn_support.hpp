// What the POSIX process starters share.
#pragma once

#include <string>
#include <vector>

#include "platform/platform.hpp"

namespace tarvik::platform {

// The inherited environment with the additions set on top, as "NAME=value" entries.
std::vector<std::string> merged_environment(const EnvAdditions& additions);

} // namespace tarvik::platform
