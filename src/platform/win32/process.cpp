#include <windows.h>

#include <algorithm>
#include <cwctype>

#include "base/command_line.hpp"
#include "base/text.hpp"
#include "platform/platform.hpp"
#include "platform/win32/handle.hpp"
#include "platform/win32/spawn_support.hpp"
#include "platform/win32/wide.hpp"

namespace tarvik::platform {

Result<int> run_process(const ProcessSpec& request) {
    auto cannot_run = [&](const std::string& error) {
        return fail("could not run " + request.program + ": " + error);
    };
    auto files = open_outputs(request.out_file, request.err_file);
    if (!files) {
        return fail(files.error());
    }
    Handle& out = files->out;
    Handle& err = files->err;
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    Handle in(CreateFileW(L"NUL", GENERIC_READ, kShareAll, &inheritable, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!in.valid()) {
        return cannot_run(last_error_text());
    }

    auto started = start_windowless(request.program, request.args, request.env,
                                    {in.get(), out.get(), err.get()}, request.priority);
    if (!started) {
        return cannot_run(started.error());
    }
    Handle process(*started);
    DWORD limit = INFINITE;
    if (request.time_limit) {
        limit = static_cast<DWORD>(
            std::min<long long>(request.time_limit->count(), static_cast<long long>(INFINITE - 1)));
    }
    DWORD waited = WAIT_TIMEOUT;
    bool stopped = false;
    if (request.stop) {
        // In slices, so a stop asked for is seen within a quarter of a second.
        const ULONGLONG start = GetTickCount64();
        for (;;) {
            waited = WaitForSingleObject(process.get(), 250);
            if (waited != WAIT_TIMEOUT) {
                break;
            }
            if (request.stop->load()) {
                stopped = true;
                break;
            }
            if (limit != INFINITE && GetTickCount64() - start >= limit) {
                break;
            }
        }
    } else {
        waited = WaitForSingleObject(process.get(), limit);
    }
    if (waited == WAIT_TIMEOUT) {
        // Past its time: end it, wait until it is gone and its files are free again.
        TerminateProcess(process.get(), 1);
        WaitForSingleObject(process.get(), INFINITE);
        CloseHandle(out.release());
        CloseHandle(err.release());
        CloseHandle(in.release());
        wait_for_release(request.out_file, request.err_file);
        if (stopped) {
            return fail(stopped_text(request.program));
        }
        return fail(time_limit_text(request.program, *request.time_limit));
    }
    if (waited != WAIT_OBJECT_0) {
        return cannot_run(last_error_text());
    }
    DWORD code = 0;
    if (!GetExitCodeProcess(process.get(), &code)) {
        return cannot_run(last_error_text());
    }
    CloseHandle(out.release());
    CloseHandle(err.release());
    CloseHandle(in.release());
    wait_for_release(request.out_file, request.err_file);
    return static_cast<int>(code);
}

} // namespace tarvik::platform
