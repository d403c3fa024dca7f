// What the POSIX process starters share.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/platform.hpp"

namespace tarvik::platform {

// The inherited environment with the additions set on top, as "NAME=value" entries.
std::vector<std::string> merged_environment(const EnvAdditions& additions);

// Starts the program at `path` with `channel` as its standard input, output and error output,
// below the normal priority (ProcessPriority::Background). Gives 0 and the child's id, or the
// errno of the failure, as posix_spawn does.
int spawn_in_background(pid_t* pid, const char* path, int channel, char* const argv[],
                        char* const envp[]);

} // namespace tarvik::platform
