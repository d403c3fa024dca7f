#include <windows.h>

#include <algorithm>
#include <cwctype>

#include "core/command_line.hpp"
#include "core/text.hpp"
#include "platform/platform.hpp"
#include "platform/win32/handle.hpp"
#include "platform/win32/spawn_support.hpp"
#include "platform/win32/wide.hpp"

namespace tarvik::platform {
namespace {

bool same_name(std::wstring_view a, std::wstring_view b) {
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

} // namespace

std::wstring environment_block(const EnvAdditions& additions) {
    std::vector<std::pair<std::wstring, std::wstring>> wide;
    for (const auto& [name, value] : additions) {
        wide.emplace_back(widen(name), widen(value));
    }
    std::wstring block;
    wchar_t* inherited = GetEnvironmentStringsW();
    for (const wchar_t* p = inherited; p != nullptr && *p != L'\0'; p += wcslen(p) + 1) {
        std::wstring_view entry(p);
        auto eq = entry.find(L'=', 1);
        std::wstring_view name = entry.substr(0, eq);
        bool replaced = false;
        for (const auto& [n, v] : wide) {
            replaced = replaced || same_name(n, name);
        }
        if (!replaced) {
            block.append(entry);
            block.push_back(L'\0');
        }
    }
    if (inherited != nullptr) {
        FreeEnvironmentStringsW(inherited);
    }
    for (const auto& [n, v] : wide) {
        block += n + L"=" + v;
        block.push_back(L'\0');
    }
    if (block.empty()) {
        block.push_back(L'\0');
    }
    block.push_back(L'\0');
    return block;
}

namespace {

HANDLE open_output(const fs::path& path) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    return CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, &sa, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

} // namespace

HandleList::HandleList(HANDLE* handles, std::size_t count) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buffer_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) {
        return;
    }
    initialized_ = true;
    ok_ = UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                    count * sizeof(HANDLE), nullptr, nullptr);
}

HandleList::~HandleList() {
    if (initialized_) {
        DeleteProcThreadAttributeList(get());
    }
}

namespace {

// True once no handle other than ours would be open on the file.
bool released(const fs::path& path) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return GetLastError() != ERROR_SHARING_VIOLATION;
    }
    CloseHandle(h);
    return true;
}

// The console host of a program started without a window can hold the program's output files
// for a moment after the program has ended (and a virus scanner may too), which would keep the
// caller from removing them. Give them up to a second; a process the program left running may
// hold them for much longer, and then the run is over all the same.
void wait_for_release(const fs::path& out, const fs::path& err) {
    for (int i = 0; i < 50 && !(released(out) && released(err)); ++i) {
        Sleep(20);
    }
}

} // namespace

Result<int> run_process(const ProcessSpec& request) {
    auto cannot_run = [&](const std::string& error) {
        return fail("could not run " + request.program + ": " + error);
    };
    Handle out(open_output(request.out_file));
    if (!out.valid()) {
        return fail("could not open " + path_text(request.out_file) + ": " + last_error_text());
    }
    Handle err(open_output(request.err_file));
    if (!err.valid()) {
        return fail("could not open " + path_text(request.err_file) + ": " + last_error_text());
    }
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    Handle in(CreateFileW(L"NUL", GENERIC_READ, kShareAll, &inheritable, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!in.valid()) {
        return cannot_run(last_error_text());
    }

    HANDLE inherited[] = {in.get(), out.get(), err.get()};
    HandleList handle_list(inherited, 3);
    if (!handle_list.ok()) {
        return cannot_run(last_error_text());
    }
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = in.get();
    si.StartupInfo.hStdOutput = out.get();
    si.StartupInfo.hStdError = err.get();
    si.lpAttributeList = handle_list.get();

    std::wstring command_line = widen(windows_command_line(request.program, request.args));
    std::wstring environment = environment_block(request.env);
    PROCESS_INFORMATION pi{};
    // No application name: the first token of the command line is searched for the ordinary
    // way (the program's folder, the current folder, the system folders, PATH).
    if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT |
                            EXTENDED_STARTUPINFO_PRESENT,
                        environment.data(), nullptr, &si.StartupInfo, &pi)) {
        return cannot_run(last_error_text());
    }
    Handle process(pi.hProcess);
    CloseHandle(pi.hThread);
    DWORD limit = INFINITE;
    if (request.time_limit) {
        limit = static_cast<DWORD>(
            std::min<long long>(request.time_limit->count(), static_cast<long long>(INFINITE - 1)));
    }
    DWORD waited = WaitForSingleObject(process.get(), limit);
    if (waited == WAIT_TIMEOUT) {
        // Past its time: end it, wait until it is gone and its files are free again.
        TerminateProcess(process.get(), 1);
        WaitForSingleObject(process.get(), INFINITE);
        CloseHandle(out.release());
        CloseHandle(err.release());
        CloseHandle(in.release());
        wait_for_release(request.out_file, request.err_file);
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
