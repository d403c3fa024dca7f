// What the Windows process starters share.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "platform/win32/handle.hpp"

namespace tarvik::platform {

inline constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The inherited environment block with the additions set on top. Names compare without
// regard to letter case, as Windows does; the drive entries ("=C:=...") are kept as they are.
std::wstring environment_block(const EnvAdditions& additions);

// The files for a child's output and error output, created empty, inheritable, shared as the
// program's own files are; or which one could not be made, and why.
struct OutputFiles {
    Handle out;
    Handle err;
};
Result<OutputFiles> open_outputs(const fs::path& out, const fs::path& err);

// The console host of a program started without a window can hold the program's output files
// for a moment after the program has ended (and a virus scanner may too), which would keep the
// caller from removing them. Gives them up to a second; a process the program left running may
// hold them for much longer, and then the run is over all the same.
void wait_for_release(const fs::path& out, const fs::path& err);

// The standard handles a child gets; its output and error output may be one handle.
struct ChildStdio {
    HANDLE in;
    HANDLE out;
    HANDLE err;
};

// Starts `program` with no window and the additions on its environment, in the priority class
// that `priority` names from its creation on. The child inherits only its standard handles, so
// runs on other threads never hand their files to it. Gives the process handle, which the
// caller closes, or the system's words for the failure.
Result<HANDLE> start_windowless(const std::string& program, const std::vector<std::string>& args,
                                const EnvAdditions& env, const ChildStdio& stdio,
                                ProcessPriority priority = ProcessPriority::Normal);

} // namespace tarvik::platform
