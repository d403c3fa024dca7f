// The start at logon: a Task Scheduler task (see logon_task.hpp) in place of the Run value,
// which Windows skips for a program that asks for administrator rights.
#include "platform/platform.hpp"
#include "platform/win32/logon_task.hpp"

namespace tarvik::platform {

Status write_run_entry(const fs::path& program) {
    if (auto registered = register_logon_task(program); !registered) {
        return registered; // a Run value stays as it was: nothing else would start it
    }
    if (auto removed = remove_run_value_for(program); !removed) {
        return fail("the old Run value could not be removed: " + removed.error());
    }
    return {};
}

Result<std::optional<fs::path>> run_entry_program() {
    return logon_task_program();
}

Status remove_run_entry() {
    return remove_logon_task();
}

} // namespace tarvik::platform
