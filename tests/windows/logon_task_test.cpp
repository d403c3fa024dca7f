// The start at logon: a Task Scheduler task in place of the Run value. The task's definition
// is read by the system's own XML parser (MSXML); the registration goes through the real Task
// Scheduler, whose stored task is read back from the tasks folder.
#include <gtest/gtest.h>

#include <windows.h>

#include <msxml2.h>
#include <oleauto.h>
#include <sddl.h>
#include <taskschd.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "base/text.hpp"
#include "common/test_support.hpp"
#include "core/server/logon_start.hpp"
#include "platform/platform.hpp"
#include "platform/win32/change_rights.hpp"
#include "platform/win32/logon_task.hpp"
#include "platform/win32/security.hpp"
#include "platform/win32/wide.hpp"
#include "windows/win_support.hpp"

using namespace tarvik;
using namespace tarvik::platform;

namespace {

// Checks the logon task in two stages: the XML from logon_task_xml is parsed and queried directly,
// then write_run_entry registers a task for real and the file the Task Scheduler stored goes
// through the same kind of queries. TaskXml serves both, answering an XPath query with UTF-8 text
// or with nothing. The registration test also plants Run values for the current user to see which
// one is removed and which one stays. StartEntryGuard has to exist before the first of these
// changes, because it saves the Run value when constructed; its destructor puts the value back and
// deletes the task.
const wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const wchar_t kRunValue[] = L"Tarvik DB Server";
// XPath 1.0 has no default namespace: an unprefixed `Task` would match nothing in the task's XML.
// The queries therefore use the prefix `t` bound here.
const wchar_t kTaskNamespace[] = L"xmlns:t='http://schemas.microsoft.com/windows/2004/02/mit/task'";

// MSXML 3's document and its second interface (not in MinGW's import libraries).
const CLSID kDomDocument30 = {
    0xf5078f32, 0xc551, 0x11d3, {0x89, 0xb9, 0x00, 0x00, 0xf8, 0x1f, 0xe2, 0x21}};
const IID kIXMLDOMDocument2 = {
    0x2933bf95, 0x7b36, 0x11d2, {0xb2, 0x0e, 0x00, 0xc0, 0x4f, 0x98, 0x3e, 0x60}};

std::optional<std::wstring> read_run_value() {
    DWORD type = 0;
    DWORD size = 0;
    // The first call passes no buffer and learns the size in bytes; the second fetches the data.
    // RRF_NOEXPAND returns a value with environment variables in it as it is stored.
    if (RegGetValueW(HKEY_CURRENT_USER, kRunKey, kRunValue, RRF_RT_ANY | RRF_NOEXPAND, &type,
                     nullptr, &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    std::wstring data(size / sizeof(wchar_t), L'\0');
    if (RegGetValueW(HKEY_CURRENT_USER, kRunKey, kRunValue, RRF_RT_ANY | RRF_NOEXPAND, &type,
                     data.data(), &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    // The size counts the terminator, so a stored `ab` takes 6 bytes and gives 3 characters, cut
    // here to 2. Without the cut a comparison with a plain string would fail on the trailing null.
    data.resize(wcsnlen(data.c_str(), data.size()));
    return data;
}

// The assertion inside returns from this function only, not from the calling test, and it compiles
// only because the function returns void.
void set_run_value(const std::wstring& data) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    // The registry wants the size in bytes, with the terminator counted.
    RegSetValueExW(key, kRunValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                   static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
}

// A missing key or value is no error here: the value is gone either way.
void delete_run_value() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
        RegDeleteValueW(key, kRunValue);
        RegCloseKey(key);
    }
}

// The Run value and the task as they were before the test.
class StartEntryGuard {
  public:
    StartEntryGuard() : saved_(read_run_value()) {}
    ~StartEntryGuard() {
        // No value at the start means deleting whatever the test left behind, so the program is
        // not started at the next logon because of a test.
        saved_ ? set_run_value(*saved_) : delete_run_value();
        // The guard is declared first in its test and so destroyed last, after TaskXml has closed
        // its own use of COM. It has to open COM again for itself.
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        ITaskService* service = nullptr;
        if (SUCCEEDED(CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER,
                                       IID_ITaskService, reinterpret_cast<void**>(&service)))) {
            VARIANT none;
            // Four empty variants make Connect use the local computer and the current user.
            VariantInit(&none);
            ITaskFolder* root = nullptr;
            BSTR root_name = SysAllocString(L"\\");
            BSTR name = SysAllocString(kLogonTaskName);
            // Connect has to succeed before the service can be asked for a folder; the `&&` keeps
            // that order.
            if (SUCCEEDED(service->Connect(none, none, none, none)) &&
                SUCCEEDED(service->GetFolder(root_name, &root))) {
                // The result is ignored, because a test that failed or was skipped early may have
                // registered no task.
                root->DeleteTask(name, 0);
                root->Release();
            }
            SysFreeString(name);
            SysFreeString(root_name);
            service->Release();
        }
        CoUninitialize();
    }

  private:
    std::optional<std::wstring> saved_;
};

// A task's XML read by MSXML, asked with XPath in the task schema's namespace.
class TaskXml {
  public:
    // A failure to create the document or to parse the text does not throw; it leaves `loaded_`
    // false. Tests check loaded() first, so a broken document is reported as such and not as a row
    // of missing nodes.
    explicit TaskXml(const std::wstring& xml) {
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        if (FAILED(CoCreateInstance(kDomDocument30, nullptr, CLSCTX_INPROC_SERVER,
                                    kIXMLDOMDocument2, reinterpret_cast<void**>(&doc_)))) {
            return;
        }
        // MSXML 3 starts out with its older pattern language, so XPath has to be chosen before any
        // query. The second property binds the prefix.
        set_property(L"SelectionLanguage", L"XPath");
        set_property(L"SelectionNamespaces", kTaskNamespace);
        BSTR text = SysAllocStringLen(xml.data(), static_cast<UINT>(xml.size()));
        VARIANT_BOOL ok = VARIANT_FALSE;
        // Text that does not parse gives S_FALSE, which SUCCEEDED accepts. The flag set by loadXML
        // is what tells a parsed document from a refused one.
        loaded_ = SUCCEEDED(doc_->loadXML(text, &ok)) && ok == VARIANT_TRUE;
        SysFreeString(text);
    }
    ~TaskXml() {
        // The document is released before CoUninitialize, since no COM object may be used after
        // its library is closed.
        if (doc_ != nullptr) {
            doc_->Release();
        }
        CoUninitialize();
    }
    // A copy would release the same document twice and close COM once too often.
    TaskXml(const TaskXml&) = delete;
    TaskXml& operator=(const TaskXml&) = delete;

    bool loaded() const { return loaded_; }

    // The text of the one node at `path`; nothing when there is none.
    std::optional<std::string> text(const std::wstring& path) const {
        // This also covers a document that was never created, where `doc_` is null.
        if (!loaded_) {
            return std::nullopt;
        }
        BSTR query = SysAllocString(path.c_str());
        IXMLDOMNode* node = nullptr;
        HRESULT hr = doc_->selectSingleNode(query, &node);
        SysFreeString(query);
        // A query without a match returns S_FALSE, a success code, so the result is compared with
        // S_OK itself.
        if (hr != S_OK || node == nullptr) {
            return std::nullopt;
        }
        BSTR value = nullptr;
        std::optional<std::string> out;
        if (SUCCEEDED(node->get_text(&value))) {
            // A null BSTR stands for the empty string. An empty element thus gives an empty text,
            // while a missing one gives nothing.
            out = narrow(value == nullptr ? L"" : value);
            SysFreeString(value);
        }
        node->Release();
        return out;
    }

  private:
    void set_property(const wchar_t* name, const wchar_t* value) {
        BSTR n = SysAllocString(name);
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_BSTR;
        // The variant owns this string, and VariantClear below frees it; a SysFreeString as well
        // would free it twice.
        v.bstrVal = SysAllocString(value);
        doc_->setProperty(n, v);
        VariantClear(&v);
        SysFreeString(n);
    }

    IXMLDOMDocument2* doc_ = nullptr;
    bool loaded_ = false;
};

// The byte order mark decides: FF FE means UTF-16 little-endian, EF BB BF means UTF-8, and without
// either the bytes are read as UTF-8. The mark is dropped in both cases. For example, FF FE 3C 00
// leaves two bytes, one wchar_t, `<`. A file that cannot be opened gives an empty text.
std::wstring read_utf16_or_utf8(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE) {
        return std::wstring(reinterpret_cast<const wchar_t*>(bytes.data() + 2),
                            (bytes.size() - 2) / sizeof(wchar_t));
    }
    if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        bytes.erase(0, 3);
    }
    return widen(bytes);
}

std::filesystem::path tasks_folder() {
    wchar_t folder[MAX_PATH];
    // On success the length returned leaves out the terminator, so it can be used as the string's
    // length directly.
    UINT n = GetSystemDirectoryW(folder, MAX_PATH);
    return std::filesystem::path(std::wstring(folder, n)) / L"Tasks";
}

} // namespace

TEST(WindowsLogonTask, TheDefinitionStartsTheProgramInTheTrayAtThisUsersLogonElevated) {
    // A folder name with every character XML gives a meaning, and one beyond ASCII.
    const std::string program = "C:\\Kasse & \"S\xC3\xBC"
                                "d\" <1>\\it's\\tarvik-dbserver.exe";
    const std::string user = current_user_sid();
    ASSERT_FALSE(user.empty());
    TaskXml xml(logon_task_xml(path_from_text(program), widen(user)));
    ASSERT_TRUE(xml.loaded()) << "the task's XML does not parse";
    EXPECT_EQ(xml.text(L"/t:Task/t:Triggers/t:LogonTrigger/t:UserId"), user);
    EXPECT_EQ(xml.text(L"/t:Task/t:Triggers/t:LogonTrigger/t:Enabled"), "true");
    EXPECT_FALSE(xml.text(L"/t:Task/t:Triggers/*[2]")) << "a second trigger";
    EXPECT_EQ(xml.text(L"/t:Task/t:Principals/t:Principal/t:UserId"), user);
    EXPECT_EQ(xml.text(L"/t:Task/t:Principals/t:Principal/t:LogonType"), "InteractiveToken");
    EXPECT_EQ(xml.text(L"/t:Task/t:Principals/t:Principal/t:RunLevel"), "HighestAvailable");
    EXPECT_EQ(xml.text(L"/t:Task/t:Actions/t:Exec/t:Command"), program);
    EXPECT_EQ(xml.text(L"/t:Task/t:Actions/t:Exec/t:Arguments"), "--tray");
    // Without these the Task Scheduler would end the program after three days, or on battery.
    EXPECT_EQ(xml.text(L"/t:Task/t:Settings/t:ExecutionTimeLimit"), "PT0S");
    EXPECT_EQ(xml.text(L"/t:Task/t:Settings/t:StopIfGoingOnBatteries"), "false");
    EXPECT_EQ(xml.text(L"/t:Task/t:Settings/t:DisallowStartIfOnBatteries"), "false");
    // A program that crashed is started again a minute later.
    EXPECT_EQ(xml.text(L"/t:Task/t:Settings/t:RestartOnFailure/t:Interval"), "PT1M");
    EXPECT_EQ(xml.text(L"/t:Task/t:Settings/t:RestartOnFailure/t:Count"), "999");
}

// A quoted program ends at its closing quote, or at the end of the text when that quote is
// missing. An unquoted one ends at the first blank, after any leading blanks are skipped. An empty
// command names no program.
TEST(WindowsLogonTask, ARunValueCommandNamesItsProgram) {
    EXPECT_EQ(program_of_command(L"\"C:\\Program Files\\T\\t.exe\" --tray"),
              L"C:\\Program Files\\T\\t.exe");
    EXPECT_EQ(program_of_command(L"C:\\T\\t.exe --tray"), L"C:\\T\\t.exe");
    EXPECT_EQ(program_of_command(L"  C:\\T\\t.exe"), L"C:\\T\\t.exe");
    EXPECT_EQ(program_of_command(L"\"C:\\T\\t.exe"), L"C:\\T\\t.exe");
    EXPECT_EQ(program_of_command(L""), L"");
}

TEST(WindowsLogonTask, IsRegisteredAtEveryStartAndTheRunValueForThisProgramGoes) {
    StartEntryGuard guard;
    const std::wstring program = L"C:\\Program Files\\Tarvik DB\\tarvik-dbserver.exe";
    // The Run value an older version wrote, in another letter case.
    set_run_value(L"\"C:\\PROGRAM FILES\\Tarvik DB\\TARVIK-DBSERVER.EXE\" --tray");
    auto written = write_run_entry(program);
    if (!written && !tarvik::testing::running_under_wine() &&
        written.error().find("(os error 5)") != std::string::npos) {
        GTEST_SKIP() << "registering a task with the highest privileges needs administrator "
                        "rights: "
                     << written.error();
    }
    ASSERT_TRUE(written) << written.error();
    EXPECT_FALSE(read_run_value()) << "the Run value for this program is still there";
    // Written again at the next start, over the task of the first.
    ASSERT_TRUE(write_run_entry(program));

    // A Run value of that name for another program stays.
    set_run_value(L"\"D:\\Elsewhere\\other.exe\" --tray");
    ASSERT_TRUE(write_run_entry(program));
    EXPECT_EQ(read_run_value(), L"\"D:\\Elsewhere\\other.exe\" --tray");

    // The task as the Task Scheduler keeps it.
    const auto stored_file = tasks_folder() / kLogonTaskName;
    ASSERT_TRUE(std::filesystem::exists(stored_file)) << path_text(stored_file);
    const std::wstring stored = read_utf16_or_utf8(stored_file);
    TaskXml xml(stored);
    ASSERT_TRUE(xml.loaded()) << narrow(stored);
    EXPECT_EQ(xml.text(L"/t:Task/t:Settings/t:ExecutionTimeLimit"), "PT0S");
    EXPECT_EQ(xml.text(L"/t:Task/t:Settings/t:MultipleInstancesPolicy"), "IgnoreNew");
    EXPECT_EQ(xml.text(L"/t:Task/t:Settings/t:StopIfGoingOnBatteries"), "false");
    if (tarvik::testing::running_under_wine() && !xml.text(L"/t:Task/t:Triggers/t:LogonTrigger")) {
        // Wine 8's taskschd parses the XML into a task definition and writes that out again
        // for its service, which stores the text as given: the parser skips the triggers and
        // the actions (read_triggers and read_actions are stubs), takes any RunLevel but
        // LeastPrivilege as LeastPrivilege, and keeps nothing of the principal (its put and
        // get methods are stubs); the writer has no triggers or actions to write. schtasks
        // /create /xml registers the same way, through ITaskFolder::RegisterTask.
        GTEST_SKIP() << "Wine's Task Scheduler keeps the registration and the settings but "
                        "drops the trigger, the principal and the action when it parses the "
                        "task's XML; the definition it was given is checked in full above";
    }
    EXPECT_EQ(xml.text(L"/t:Task/t:Triggers/t:LogonTrigger/t:UserId"), current_user_sid());
    EXPECT_EQ(xml.text(L"/t:Task/t:Principals/t:Principal/t:RunLevel"), "HighestAvailable");
    EXPECT_EQ(xml.text(L"/t:Task/t:Actions/t:Exec/t:Command"), narrow(program));
    EXPECT_EQ(xml.text(L"/t:Task/t:Actions/t:Exec/t:Arguments"), "--tray");
}

namespace {

// The install's verdict on a folder whose list is `sddl`, as set_up_logon_start asks for it.
tarvik::ProgramCheck verdict_on(const std::wstring& sddl) {
    return [sddl](const std::filesystem::path& program) -> Status {
        PSECURITY_DESCRIPTOR sd = nullptr;
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                  &sd, nullptr)) {
            return fail("no descriptor: " + last_error_text());
        }
        auto who = who_else_may_change(sd);
        LocalFree(sd);
        if (who) {
            return fail(path_text(program.parent_path()) + " can be changed by " + *who);
        }
        return {};
    };
}

} // namespace

TEST(WindowsLogonTask, IsOnlyWrittenForAProgramInAFolderNobodyElseMayChange) {
    StartEntryGuard guard;
    tarvik::testing::TempDir dir;
    const auto program = dir / "Tarvik DB Server" / "tarvik-dbserver.exe";
    std::filesystem::create_directories(program.parent_path());
    tarvik::testing::write_text(program, "MZ");
    // A folder made at a drive's root (Authenticated Users may modify it), and one made in
    // Program Files.
    const auto open = verdict_on(L"O:BAG:SYD:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;0x1200a9;;;BU)"
                                 L"(A;ID;0x1301bf;;;AU)");
    const auto closed = verdict_on(L"O:BAG:SYD:PAI(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)");

    // The task an older version registered at every start, from wherever it was started.
    auto written = write_run_entry(program);
    if (!written && !tarvik::testing::running_under_wine() &&
        written.error().find("(os error 5)") != std::string::npos) {
        GTEST_SKIP() << "registering a task needs administrator rights: " << written.error();
    }
    ASSERT_TRUE(written) << written.error();
    auto named = run_entry_program();
    ASSERT_TRUE(named) << named.error();
    ASSERT_TRUE(*named) << "the task is there";

    auto started = set_up_logon_start(program, open);
    EXPECT_FALSE(started.entry);
    ASSERT_TRUE(started.note);
    EXPECT_NE(started.note->find(" can be changed by "), std::string::npos) << *started.note;
    named = run_entry_program();
    ASSERT_TRUE(named) << named.error();
    EXPECT_FALSE(*named) << "the task is still there: " << narrow(named->value_or("").native());

    started = set_up_logon_start(program, closed);
    EXPECT_TRUE(started.entry);
    EXPECT_FALSE(started.note);
    named = run_entry_program();
    ASSERT_TRUE(named) << named.error();
    ASSERT_TRUE(*named) << "no task was registered";
    if (!tarvik::testing::running_under_wine()) {
        EXPECT_EQ(**named, program);
    }
    // A second start of the same program finds the task in place (read back on Windows; Wine's
    // keeps no action, so there it is written again).
    EXPECT_TRUE(set_up_logon_start(program, closed).entry);
}
