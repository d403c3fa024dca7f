#include <windows.h>

#include "base/command_line.hpp"
#include "base/text.hpp"
#include "platform/win32/spawn_support.hpp"
#include "platform/win32/wide.hpp"

namespace tarvik::platform {
namespace {

bool same_name(std::wstring_view a, std::wstring_view b) {
    // The lengths are passed because the views need not end in a null character; TRUE ignores
    // letter case.
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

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

HANDLE open_output(const fs::path& path) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    return CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, &sa, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

} // namespace

Result<OutputFiles> open_outputs(const fs::path& out, const fs::path& err) {
    OutputFiles files{Handle(open_output(out)), Handle()};
    if (!files.out.valid()) {
        return fail("could not open " + path_text(out) + ": " + last_error_text());
    }
    files.err = Handle(open_output(err));
    if (!files.err.valid()) {
        return fail("could not open " + path_text(err) + ": " + last_error_text());
    }
    return files;
}

void wait_for_release(const fs::path& out, const fs::path& err) {
    for (int i = 0; i < 50 && !(released(out) && released(err)); ++i) {
        Sleep(20);
    }
}

Result<fs::path> find_program(const std::string& program) {
    // Text with a separator or a drive colon is taken as a path as it stands. A bare name such as
    // "cmd.exe" is joined to the system folder.
    if (program.find_first_of("\\/:") != std::string::npos) {
        return path_from_text(program);
    }
    // The system folder alone: the program's own folder, the working folder and PATH are
    // places a person without administrator rights may be able to write.
    wchar_t folder[MAX_PATH];
    UINT length = GetSystemDirectoryW(folder, MAX_PATH);
    // Zero means failure. When the buffer is too small the call returns the size it needs, so a
    // length of MAX_PATH or more means folder was not filled.
    if (length == 0 || length >= MAX_PATH) {
        return fail(last_error_text());
    }
    return fs::path(std::wstring(folder, length)) / path_from_text(program);
}

std::wstring environment_block(const EnvAdditions& additions) {
    std::vector<std::pair<std::wstring, std::wstring>> wide;
    for (const auto& [name, value] : additions) {
        wide.emplace_back(widen(name), widen(value));
    }
    std::wstring block;
    wchar_t* inherited = GetEnvironmentStringsW();
    for (const wchar_t* p = inherited; p != nullptr && *p != L'\0'; p += wcslen(p) + 1) {
        std::wstring_view entry(p);
        // The search starts at the second character, so "=C:=C:\dir" gives the name "=C:" rather
        // than an empty one, and "Path=x" gives "Path".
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
    // Each entry ends in a null and one more ends the block, so "A=1" is followed by two. An empty
    // block needs both as well, and this adds the first.
    if (block.empty()) {
        block.push_back(L'\0');
    }
    block.push_back(L'\0');
    return block;
}

namespace {

// The attribute list that limits what the child inherits to the given handles, so runs on
// other threads never hand their files to this child.
class HandleList {
  public:
    HandleList(HANDLE* handles, std::size_t count);
    ~HandleList();
    HandleList(const HandleList&) = delete;
    HandleList& operator=(const HandleList&) = delete;
    bool ok() const { return ok_; }
    LPPROC_THREAD_ATTRIBUTE_LIST get() {
        return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
    }

  private:
    std::vector<unsigned char> buffer_;
    bool initialized_ = false;
    bool ok_ = false;
};

HandleList::HandleList(HANDLE* handles, std::size_t count) {
    SIZE_T size = 0;
    // Called without a buffer only to learn the size for one attribute; its failure is expected.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buffer_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) {
        return;
    }
    initialized_ = true;
    // The list stores the pointer to the handles, not a copy, so the caller's array must outlive
    // this object.
    ok_ = UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                    count * sizeof(HANDLE), nullptr, nullptr);
}

HandleList::~HandleList() {
    if (initialized_) {
        DeleteProcThreadAttributeList(get());
    }
}

} // namespace

Result<HANDLE> start_windowless(const std::string& program, const std::vector<std::string>& args,
                                const EnvAdditions& env, const ChildStdio& stdio,
                                ProcessPriority priority) {
    HANDLE inherited[3] = {stdio.in, stdio.out, stdio.err};
    std::size_t count = stdio.err == stdio.out ? 2 : 3;
    HandleList handle_list(inherited, count);
    if (!handle_list.ok()) {
        return fail(last_error_text());
    }
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = stdio.in;
    si.StartupInfo.hStdOutput = stdio.out;
    si.StartupInfo.hStdError = stdio.err;
    si.lpAttributeList = handle_list.get();

    auto found = find_program(program);
    if (!found) {
        return fail(found.error());
    }
    // The program named in full, so that nothing is searched for.
    const std::wstring application = found->native();
    std::wstring command_line = widen(windows_command_line(path_text(*found), args));
    std::wstring environment = environment_block(env);
    const bool background = priority == ProcessPriority::Background;
    DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
    if (background) {
        // Held until its class is certain: Windows takes the class from the flags, and a
        // system that does not (Wine) takes it from SetPriorityClass before the first run.
        flags |= BELOW_NORMAL_PRIORITY_CLASS | CREATE_SUSPENDED;
    }
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags,
                        environment.data(), nullptr, &si.StartupInfo, &pi)) {
        return fail(last_error_text());
    }
    if (background) {
        SetPriorityClass(pi.hProcess, BELOW_NORMAL_PRIORITY_CLASS);
        if (ResumeThread(pi.hThread) == static_cast<DWORD>(-1)) {
            std::string error = last_error_text();
            TerminateProcess(pi.hProcess, 1);
            WaitForSingleObject(pi.hProcess, INFINITE);
            CloseHandle(pi.hThread);
            CloseHandle(pi.hProcess);
            return fail(error);
        }
    }
    CloseHandle(pi.hThread);
    return pi.hProcess;
}

} // namespace tarvik::platform
