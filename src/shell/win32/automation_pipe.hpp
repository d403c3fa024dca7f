// Automation builds only (TARVIK_AUTOMATION): the page's own bridge messages over a local
// named pipe, so a test drives the real executable's commands without a web view. One JSON
// message per line each way: commands in, replies and every event out.
#pragma once

#ifndef TARVIK_AUTOMATION
#error "the automation pipe is part of automation builds only"
#endif

#include <windows.h>

#include <memory>

#include "core/front/program.hpp"
#include "core/program/shell.hpp"

namespace tarvik::win32 {

// The pipe's name: one per session is enough, the program runs once per session.
inline constexpr wchar_t kAutomationPipe[] = L"\\\\.\\pipe\\com.tarvik.dbserver.automation";

// One instance of the pipe `name`, made only when no instance of that name exists yet (so a
// pipe another program made first is never served), with an access list that admits this
// program's own account and the Administrators group alone. Nothing when it cannot be made;
// the system's words for why are in the calling thread's last error.
HANDLE make_automation_pipe(const wchar_t* name);

// Whether a client's token (opened with TOKEN_QUERY) may drive the program: this process's
// own user, not deny-only, at this process's integrity level or above. The pipe's access
// list lets this user in at any level, so an unelevated process of the same user would pass
// it; this check keeps the elevated program to elevated clients.
bool admits_client_token(HANDLE token);

// The same for the process at the other end of a connected pipe; false when its token cannot
// be read.
bool admits_pipe_client(HANDLE pipe);

// Starts serving the pipe on a thread of its own and returns the shell to hand to the
// program: it passes every call on to `shell` and also sends each event to the pipe's client.
// Both must outlive the process's use of the returned shell.
std::unique_ptr<Shell> start_automation_pipe(Shell& shell, Program& program);

} // namespace tarvik::win32
