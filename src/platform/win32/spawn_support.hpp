// What the Windows process starters share.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "platform/platform.hpp"

namespace tarvik::platform {

inline constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The inherited environment block with the additions set on top. Names compare without
// regard to letter case, as Windows does; the drive entries ("=C:=...") are kept as they are.
std::wstring environment_block(const EnvAdditions& additions);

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
