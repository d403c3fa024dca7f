#include "platform/win32/logon_task.hpp"

#include <oleauto.h>
#include <taskschd.h>

#include "platform/platform.hpp"
#include "platform/win32/security.hpp"
#include "platform/win32/wide.hpp"

namespace tarvik::platform {
namespace {

// The text with the five characters XML gives a meaning escaped.
std::wstring xml_text(std::wstring_view text) {
    std::wstring out;
    for (wchar_t c : text) {
        switch (c) {
        case L'&':
            out += L"&amp;";
            break;
        case L'<':
            out += L"&lt;";
            break;
        case L'>':
            out += L"&gt;";
            break;
        case L'"':
            out += L"&quot;";
            break;
        case L'\'':
            out += L"&apos;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// The system's words for a failed COM call.
std::string com_error_text(const char* what, HRESULT hr) {
    // A Win32 error wrapped in an HRESULT is unwrapped first: 0x80070005 becomes 5, access denied.
    // Other codes go on whole.
    const int code = HRESULT_FACILITY(hr) == FACILITY_WIN32 ? HRESULT_CODE(hr) : hr;
    return std::string(what) + ": " + os_error_text(code);
}

// Holds one COM reference and releases it at the end of the scope. Copying is off, since two
// holders would release the same reference twice.
template <class T> class ComPtr {
  public:
    ComPtr() = default;
    ~ComPtr() {
        if (p_ != nullptr) {
            p_->Release();
        }
    }
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    T* operator->() const { return p_; }
    // For calls that hand back an interface. Use it only while the pointer is null: a second fill
    // would overwrite the first without releasing it.
    T** out() { return &p_; }
    void** out_void() { return reinterpret_cast<void**>(&p_); }

  private:
    T* p_ = nullptr;
};

// Owns a BSTR, the length-prefixed string COM calls expect; a plain wchar_t pointer has no such
// prefix. SysFreeString accepts null, so a failed allocation needs no check in the destructor.
class Bstr {
  public:
    explicit Bstr(const std::wstring& text) : b_(SysAllocStringLen(text.data(), text.size())) {}
    ~Bstr() { SysFreeString(b_); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    BSTR get() const { return b_; }

  private:
    BSTR b_;
};

// COM on this thread for the length of one registration, unless the thread has it already.
class ComScope {
  public:
    ComScope() : hr_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
    ~ComScope() {
        if (SUCCEEDED(hr_)) {
            CoUninitialize();
        }
    }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;

  private:
    HRESULT hr_; // RPC_E_CHANGED_MODE: the thread is in another apartment, which serves too
};

// Compares without regard to case and independent of the locale, so C:\App\a.exe equals
// c:\app\A.EXE. Only the spelling counts: a short name or another path to the same file does not
// match.
bool same_file_name(std::wstring_view a, std::wstring_view b) {
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kRunValue[] = L"Tarvik DB Server";

} // namespace

std::wstring logon_task_xml(const std::filesystem::path& program, const std::wstring& user_sid) {
    const std::wstring user = xml_text(user_sid);
    return L"<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n"
           L"<Task version=\"1.2\" "
           L"xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\r\n"
           L"  <RegistrationInfo>\r\n"
           L"    <Description>Starts Tarvik DB Server in the notification area at logon, so "
           L"that it guards the database server and takes the nightly backup.</Description>\r\n"
           L"  </RegistrationInfo>\r\n"
           L"  <Triggers>\r\n"
           L"    <LogonTrigger>\r\n"
           L"      <Enabled>true</Enabled>\r\n"
           L"      <UserId>" +
           user +
           L"</UserId>\r\n"
           L"    </LogonTrigger>\r\n"
           L"  </Triggers>\r\n"
           L"  <Principals>\r\n"
           L"    <Principal id=\"Author\">\r\n"
           L"      <UserId>" +
           user +
           L"</UserId>\r\n"
           L"      <LogonType>InteractiveToken</LogonType>\r\n"
           L"      <RunLevel>HighestAvailable</RunLevel>\r\n"
           L"    </Principal>\r\n"
           L"  </Principals>\r\n"
           L"  <Settings>\r\n"
           L"    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\r\n"
           // A program that ends other than by its Quit (a crash, TerminateProcess) failed:
           // the Task Scheduler starts it again.
           L"    <RestartOnFailure>\r\n"
           L"      <Interval>PT" +
           std::to_wstring(kRestartAfterCrash.count()) +
           L"M</Interval>\r\n"
           L"      <Count>" +
           std::to_wstring(kRestartsAfterCrash) +
           L"</Count>\r\n"
           L"    </RestartOnFailure>\r\n"
           L"    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\r\n"
           L"    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\r\n"
           L"    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\r\n"
           L"    <Priority>5</Priority>\r\n"
           L"  </Settings>\r\n"
           L"  <Actions Context=\"Author\">\r\n"
           L"    <Exec>\r\n"
           L"      <Command>" +
           xml_text(program.native()) +
           L"</Command>\r\n"
           L"      <Arguments>--tray</Arguments>\r\n"
           L"    </Exec>\r\n"
           L"  </Actions>\r\n"
           L"</Task>\r\n";
}

namespace {

// The Task Scheduler's top folder, reached through `service` (COM must be on the thread).
Status open_task_root(ComPtr<ITaskService>& service, ComPtr<ITaskFolder>& root) {
    HRESULT hr = CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_ITaskService, service.out_void());
    if (FAILED(hr)) {
        return fail(com_error_text("the Task Scheduler is not there", hr));
    }
    VARIANT none;
    VariantInit(&none);
    hr = service->Connect(none, none, none, none);
    if (FAILED(hr)) {
        return fail(com_error_text("the Task Scheduler cannot be reached", hr));
    }
    Bstr root_name(L"\\");
    hr = service->GetFolder(root_name.get(), root.out());
    if (FAILED(hr)) {
        return fail(com_error_text("the Task Scheduler's folder cannot be opened", hr));
    }
    return {};
}

bool no_such_task(HRESULT hr) {
    return hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) ||
           hr == HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
}

} // namespace

Status register_logon_task(const std::filesystem::path& program) {
    const std::string user = current_user_sid();
    if (user.empty()) {
        return fail("this program's account cannot be told: " + last_error_text());
    }
    ComScope com;
    ComPtr<ITaskService> service;
    ComPtr<ITaskFolder> root;
    if (auto opened = open_task_root(service, root); !opened) {
        return opened;
    }
    VARIANT none;
    VariantInit(&none);
    Bstr name(kLogonTaskName);
    Bstr xml(logon_task_xml(program, widen(user)));
    ComPtr<IRegisteredTask> task;
    HRESULT hr = root->RegisterTask(name.get(), xml.get(), TASK_CREATE_OR_UPDATE, none, none,
                                    TASK_LOGON_INTERACTIVE_TOKEN, none, task.out());
    if (FAILED(hr)) {
        return fail(com_error_text("the Task Scheduler refused the start at logon", hr));
    }
    return {};
}

Result<std::optional<std::filesystem::path>> logon_task_program() {
    using Found = std::optional<std::filesystem::path>;
    ComScope com;
    ComPtr<ITaskService> service;
    ComPtr<ITaskFolder> root;
    if (auto opened = open_task_root(service, root); !opened) {
        return fail(opened.error());
    }
    Bstr name(kLogonTaskName);
    ComPtr<IRegisteredTask> task;
    HRESULT hr = root->GetTask(name.get(), task.out());
    if (no_such_task(hr)) {
        return Found();
    }
    if (FAILED(hr)) {
        return fail(com_error_text("the start at logon cannot be read", hr));
    }
    ComPtr<ITaskDefinition> definition;
    ComPtr<IActionCollection> actions;
    LONG count = 0;
    if (FAILED(task->get_Definition(definition.out())) ||
        FAILED(definition->get_Actions(actions.out())) || FAILED(actions->get_Count(&count))) {
        return Found(std::filesystem::path());
    }
    for (LONG i = 1; i <= count; ++i) {
        ComPtr<IAction> action;
        TASK_ACTION_TYPE type{};
        if (FAILED(actions->get_Item(i, action.out())) || FAILED(action->get_Type(&type)) ||
            type != TASK_ACTION_EXEC) {
            continue;
        }
        ComPtr<IExecAction> exec;
        BSTR path = nullptr;
        if (FAILED(action->QueryInterface(IID_IExecAction, exec.out_void())) ||
            FAILED(exec->get_Path(&path)) || path == nullptr) {
            continue;
        }
        std::wstring text(path, SysStringLen(path));
        SysFreeString(path);
        return Found(std::filesystem::path(text));
    }
    return Found(std::filesystem::path());
}

Status remove_logon_task() {
    ComScope com;
    ComPtr<ITaskService> service;
    ComPtr<ITaskFolder> root;
    if (auto opened = open_task_root(service, root); !opened) {
        return opened;
    }
    Bstr name(kLogonTaskName);
    HRESULT hr = root->DeleteTask(name.get(), 0);
    if (FAILED(hr) && !no_such_task(hr)) {
        return fail(com_error_text("the Task Scheduler kept the start at logon", hr));
    }
    return {};
}

// Skips leading spaces, then reads a quoted or a plain first part: "C:\My App\a.exe" --tray gives
// C:\My App\a.exe, and C:\App\a.exe --tray gives C:\App\a.exe. Without a closing quote or a space
// the rest of the text is taken, and blank text gives an empty result.
std::wstring program_of_command(const std::wstring& command) {
    std::wstring_view text(command);
    while (!text.empty() && text.front() == L' ') {
        text.remove_prefix(1);
    }
    if (!text.empty() && text.front() == L'"') {
        text.remove_prefix(1);
        return std::wstring(text.substr(0, text.find(L'"')));
    }
    return std::wstring(text.substr(0, text.find(L' ')));
}

Status remove_run_value_for(const std::filesystem::path& program) {
    HKEY key = nullptr;
    LSTATUS rc =
        RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key);
    // Without a Run key there is no value to remove, which counts as success.
    if (rc == ERROR_FILE_NOT_FOUND) {
        return {};
    }
    if (rc != ERROR_SUCCESS) {
        return fail(os_error_text(rc));
    }
    DWORD type = 0;
    DWORD size = 0;
    // Asks only for the size, in bytes. RRF_NOEXPAND hands the text over as stored, with variables
    // such as %ProgramFiles% left in place.
    rc = RegGetValueW(key, nullptr, kRunValue, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND,
                      &type, nullptr, &size);
    std::wstring data(size / sizeof(wchar_t) + 1, L'\0');
    if (rc == ERROR_SUCCESS) {
        // size is both input and output: it must now give the whole buffer in bytes. If the value
        // has outgrown it since the first call, the read fails and the value stays.
        size = static_cast<DWORD>(data.size() * sizeof(wchar_t));
        rc = RegGetValueW(key, nullptr, kRunValue,
                          RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, &type, data.data(),
                          &size);
    }
    if (rc == ERROR_SUCCESS) {
        // Cuts the text at its first null, so the terminator and spare characters do not become
        // part of the program's name.
        data.resize(wcsnlen(data.c_str(), data.size()));
        if (same_file_name(program_of_command(data), program.native())) {
            rc = RegDeleteValueW(key, kRunValue);
        }
    } else if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_UNSUPPORTED_TYPE) {
        rc = ERROR_SUCCESS; // none, or not a command this program wrote
    }
    // Every path after the open comes through here, with the outcome kept in rc until the key is
    // closed.
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) {
        return fail(os_error_text(rc));
    }
    return {};
}

} // namespace tarvik::platform
