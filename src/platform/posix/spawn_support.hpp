// What the POSIX process starters share.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/platform.hpp"

namespace tarvik::platform {

// The inherited environment with the additions set on top, as "NAME=value" entries.
std::vector<std::string> merged_environment(const EnvAdditions& additions);

// The program's argument list and its environment (the inherited one with the additions) as
// posix_spawn and execve take them, with the strings they point into.
class ExecArrays {
  public:
    ExecArrays(const std::string& program, const std::vector<std::string>& args,
               const EnvAdditions& env);
    ExecArrays(const ExecArrays&) = delete;
    ExecArrays& operator=(const ExecArrays&) = delete;
    char* const* argv() const { return argv_.data(); }
    char* const* envp() const { return envp_.data(); }

  private:
    std::vector<std::string> argv_text_;
    std::vector<std::string> env_text_;
    std::vector<char*> argv_;
    std::vector<char*> envp_;
};

// Starts the program at `path` with `stdio` as its standard input, output and error output,
// below the normal priority (ProcessPriority::Background), in a process group of its own when
// `own_group`. Gives 0 and the child's id, or the errno of the failure, as posix_spawn does.
int spawn_in_background(pid_t* pid, const char* path, const int (&stdio)[3], bool own_group,
                        char* const argv[], char* const envp[]);

} // namespace tarvik::platform
