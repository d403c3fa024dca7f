// The start at logon on Windows: a Task Scheduler task, because Windows skips a program that
// asks for administrator rights when it is named by a Run value.
#pragma once

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace tarvik::platform {

// The task's name in the Task Scheduler's top folder.
inline constexpr wchar_t kLogonTaskName[] = L"Tarvik DB Server";

// The task's definition in the Task Scheduler's XML: at the logon of the user `user_sid`
// ("S-1-5-21-…"), as that user with the highest privileges the user has (elevated for an
// administrator, without a prompt), the program with "--tray"; no time limit, on battery too,
// and never a second copy beside a running one.
std::wstring logon_task_xml(const std::filesystem::path& program, const std::wstring& user_sid);

// Registers the task for this process's user (made or replaced). Needs administrator rights.
// Failure: what the Task Scheduler said, as the system's description of the error.
Status register_logon_task(const std::filesystem::path& program);

// The program the task starts, as the Task Scheduler keeps it; nothing when there is no task,
// an empty path when it holds no program to run. Failure: what the Task Scheduler said.
Result<std::optional<std::filesystem::path>> logon_task_program();

// Deletes the task (none there is no failure). Failure: what the Task Scheduler said.
Status remove_logon_task();

// The program a Run value's command names: the quoted first part, or up to the first space.
std::wstring program_of_command(const std::wstring& command);

// Removes the per-user Run value "Tarvik DB Server" when it starts `program` (compared as
// Windows compares file names); a value naming another program stays. Failure: the system's
// description of the error.
Status remove_run_value_for(const std::filesystem::path& program);

} // namespace tarvik::platform
