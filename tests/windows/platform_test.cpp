// The Windows platform layer against the real system.
// winsock2.h must come before anything that brings in windows.h.
#include <winsock2.h>

#include <gtest/gtest.h>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <chrono>

#include "base/local_time.hpp"
#include "base/text.hpp"
#include "common/test_support.hpp"
#include "core/common/file_replace.hpp"
#include "core/common/log.hpp"
#include "core/common/tool_runner.hpp"
#include "platform/platform.hpp"
#include "windows/win_support.hpp"

using namespace tarvik;
using namespace tarvik::testing;

namespace {

// Runs the platform layer for real and, where it can, checks the outcome through direct Win32
// calls: a file opened again after a child has run, an access list read back, a socket that
// listens. Errors are recognised by their ending, such as ` (os error 2)` for code 2, so the
// checks hold in whatever language the system words its messages. Environment variables and the
// log belong to the whole process, so tests that change them clear the variable or point the log
// elsewhere before they end. Where Wine is known to differ, a test skips only after seeing that
// difference.
bool ends_with_error(const std::string& text, int code) {
    return ends_with(text, " (os error " + std::to_string(code) + ")");
}

// `read` tells a list that could not be read from one without allowing entries; both leave `sids`
// empty.
struct Dacl {
    bool is_protected = false;
    std::vector<std::string> sids; // of the access-allowed entries, as S-1-... text
    bool read = false;
};

Dacl read_dacl(const fs::path& path) {
    Dacl out;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    // `dacl` points into the descriptor returned in `sd` and is not freed by itself. The
    // descriptor has to live until the loop below is done.
    if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS) {
        return out;
    }
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(sd, &control, &revision);
    // A protected list takes no entries from the parent folder, so what the folder above allows
    // does not reach this path.
    out.is_protected = (control & SE_DACL_PROTECTED) != 0;
    // A file without a list has a null `dacl`, which Windows treats as full access for everyone.
    // It gives no SIDs here, just like an empty list.
    for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        // Denying and other kinds of entries are passed over, and only the plain allowing kind is
        // cast to the structure that fits it.
        if (GetAce(dacl, i, &ace) &&
            static_cast<ACE_HEADER*>(ace)->AceType == ACCESS_ALLOWED_ACE_TYPE) {
            // The SID is stored inside the entry itself and starts at this member, so its address
            // is the SID's address.
            PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
            wchar_t* text = nullptr;
            if (ConvertSidToStringSidW(sid, &text)) {
                out.sids.push_back(path_text(text));
                LocalFree(text);
            }
        }
    }
    LocalFree(sd);
    out.read = true;
    return out;
}

} // namespace

// --- errors ----------------------------------------------------------------------------------

TEST(WindowsErrors, TextsComeFromTheSystemWithTheCode) {
    TempDir dir;
    // A missing file in an existing folder gives code 2, while a missing folder on the way, as in
    // the write below, gives code 3. The two have to stay apart in the texts.
    auto missing_file = platform::flush_file(dir / "absent.txt");
    ASSERT_FALSE(missing_file);
    EXPECT_TRUE(ends_with_error(missing_file.error(), ERROR_FILE_NOT_FOUND))
        << missing_file.error();
    auto missing_folder = platform::write_file(dir / "absent" / "x.txt", "x");
    ASSERT_FALSE(missing_folder);
    EXPECT_TRUE(ends_with_error(missing_folder.error(), ERROR_PATH_NOT_FOUND))
        << missing_folder.error();

    for (int code : {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION}) {
        std::string text = platform::os_error_text(code);
        EXPECT_TRUE(ends_with_error(text, code)) << text;
        // The part before the code is the system's own message. Windows ends such messages with a
        // line break, which must be gone for the text to fit on one line of a log.
        std::string message = text.substr(0, text.rfind(" (os error "));
        EXPECT_FALSE(message.empty()) << text;
        EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos) << text;
        // On Windows the system category carries Win32 codes, so both ways to the text must agree.
        EXPECT_EQ(platform::error_text(std::error_code(code, std::system_category())), text);
    }
    SetLastError(ERROR_ACCESS_DENIED);
    EXPECT_EQ(platform::last_error_text(), platform::os_error_text(ERROR_ACCESS_DENIED));
    // A generic error carries an errno value, not a Win32 code, so its text has to come from its
    // own category.
    auto generic = std::make_error_code(std::errc::no_such_file_or_directory);
    EXPECT_EQ(platform::error_text(generic),
              generic.message() + " (os error " + std::to_string(generic.value()) + ")");
}

TEST(WindowsErrors, AMissingBareProgramNameCannotBeRun) {
    auto r = run_tool("no-such-tarvik-tool.exe", {"query"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "could not run no-such-tarvik-tool.exe: " +
                             platform::os_error_text(ERROR_FILE_NOT_FOUND));
}

// --- environment -----------------------------------------------------------------------------

TEST(WindowsEnvironment, VariablesAreUtf8AndBrokenTextCountsAsUnset) {
    const wchar_t* name = L"TARVIK_WIN_PROBE";
    // A null value removes the variable, while the empty string below leaves it set but empty.
    // get_env must keep the two apart.
    SetEnvironmentVariableW(name, nullptr);
    EXPECT_EQ(platform::get_env("TARVIK_WIN_PROBE"), std::nullopt);
    SetEnvironmentVariableW(name, L"");
    EXPECT_EQ(platform::get_env("TARVIK_WIN_PROBE"), std::string());
    SetEnvironmentVariableW(name, L"D:\\Daten\\K\u00e4se \u20ac \U0001F600");
    // The name is asked for in lower case here, because Windows ignores the case of variable
    // names.
    EXPECT_EQ(platform::get_env("tarvik_win_probe"),
              std::string("D:\\Daten\\K\xC3\xA4se \xE2\x82\xAC \xF0\x9F\x98\x80"));
    std::wstring unpaired = L"bad";
    // Half of a surrogate pair has no valid UTF-8 form, so the whole variable counts as unset and
    // no altered text is handed on.
    unpaired += static_cast<wchar_t>(0xD800);
    SetEnvironmentVariableW(name, unpaired.c_str());
    EXPECT_EQ(platform::get_env("TARVIK_WIN_PROBE"), std::nullopt);
    // 5000 characters go far beyond MAX_PATH, so a buffer of that size would not do.
    std::wstring longer(5000, L'x');
    SetEnvironmentVariableW(name, longer.c_str());
    EXPECT_EQ(platform::get_env("TARVIK_WIN_PROBE"), std::string(5000, 'x'));
    SetEnvironmentVariableW(name, nullptr);

    EXPECT_EQ(platform::default_program_data().native(), L"C:\\ProgramData");
    auto exe = platform::executable_path();
    ASSERT_TRUE(exe);
    EXPECT_EQ(exe->filename(), "tarvik_windows_tests.exe");
    EXPECT_TRUE(fs::exists(*exe));
}

TEST(WindowsEnvironment, AdditionsReplaceInheritedVariablesWhateverTheirLetterCase) {
    SetEnvironmentVariableW(L"TARVIK_PROBE", L"inherited");
    // Two names that differ only in case are one variable to Windows. The child has to see the
    // caller's value and not the inherited one.
    auto r = run_tool(helper_exe("helper_args"), {}, {{"tarvik_probe", "from the caller"}});
    // Cleared before the first assertion, so a failed run leaves nothing behind for later
    // children, which would inherit it.
    SetEnvironmentVariableW(L"TARVIK_PROBE", nullptr);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->out, "probe:from the caller\nstdin:eof\n");
}

// --- processes -------------------------------------------------------------------------------

TEST(WindowsProcess, AChildInheritsOnlyItsOwnThreeHandles) {
    TempDir dir;
    auto probe = dir / "held.txt";
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    // A share mode of 0 refuses every other open while any copy of this handle is still open. That
    // makes a leaked copy visible.
    HANDLE h = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, &inheritable, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The child leaves a grandchild behind for 20 seconds; had either inherited the handle
    // above, the file would stay open after we close ours.
    auto r = run_tool(helper_exe("helper_lasting_child"), {});
    // Our own handle has to be closed before the second open, or that open would fail whatever the
    // child inherited.
    CloseHandle(h);
    ASSERT_TRUE(r) << r.error();
    HANDLE again = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (again == INVALID_HANDLE_VALUE && running_under_wine()) {
        GTEST_SKIP() << "Wine hands every inheritable handle to a child, whatever the list says";
    }
    EXPECT_NE(again, INVALID_HANDLE_VALUE) << platform::last_error_text();
    CloseHandle(again);
}

TEST(WindowsProcess, ThePrivateTemporaryFolderIsTheUsersAlone) {
    auto folder = platform::make_private_temp_dir();
    ASSERT_TRUE(folder) << folder.error();
    // GetTempPathW can return up to MAX_PATH + 1 characters and a terminator, hence the 2 extra.
    wchar_t temp[MAX_PATH + 2];
    GetTempPathW(MAX_PATH + 2, temp);
    EXPECT_EQ(fs::path(temp) / folder->filename(), *folder);
    EXPECT_TRUE(starts_with(path_text(folder->filename()), "tarvik-"));
    EXPECT_TRUE(fs::is_empty(*folder));
    // The list is read while the folder still exists. The folder then goes before any skip or
    // assertion about the list can end the test.
    auto dacl = read_dacl(*folder);
    fs::remove(*folder);
    if (running_under_wine() && !dacl.is_protected) {
        GTEST_SKIP() << "Wine keeps no access lists for files (it makes one up from the "
                        "file mode)";
    }
    ASSERT_TRUE(dacl.read);
    EXPECT_TRUE(dacl.is_protected);
    // One allowing entry means one account; which account it is, is not compared.
    EXPECT_EQ(dacl.sids.size(), 1u);
}

// --- files -----------------------------------------------------------------------------------

TEST(WindowsFiles, TheLogCanBeReadAndDeletedWhileTheProgramHoldsItOpen) {
    TempDir dir;
    init_logging(dir.path());
    log_info("first");
    auto file = dir / "dbserver.log";
    // Reading and deleting succeed only if the log was opened with sharing for both, since the
    // program's own handle is still open here.
    EXPECT_TRUE(ends_with(read_file(file), "[INFO] first\n"));
    EXPECT_TRUE(DeleteFileW(file.c_str())) << platform::last_error_text();
    log_info("after the delete"); // must not fail or bring the file back under a new handle
    TempDir other;
    init_logging(other.path()); // closes the first file
    EXPECT_FALSE(fs::exists(file));
}

TEST(WindowsFiles, OwnerOnlyFilesGetAProtectedListForSystemAndAdministrators) {
    TempDir dir;
    auto fresh = dir / "fresh.json";
    auto existing = dir / "existing.json";
    // The old content is longer than the new, so a write that did not truncate would leave its
    // tail and fail the comparison below.
    write_text(existing, "old content that is longer than the new one");
    ASSERT_TRUE(platform::write_file(fresh, "{}", platform::FileAccess::ProgramOnly));
    ASSERT_TRUE(platform::write_file(existing, "new", platform::FileAccess::ProgramOnly));
    // A replacement written aside and renamed over a file anyone may read: the access list
    // it was created with goes with it.
    auto replaced = dir / "replaced.json";
    write_text(replaced, "old");
    ASSERT_TRUE(replace_file(replaced, "{\"port\": 1}", platform::FileAccess::ProgramOnly));
    EXPECT_EQ(read_file(fresh), "{}");
    EXPECT_EQ(read_file(existing), "new");
    EXPECT_EQ(read_file(replaced), "{\"port\": 1}");
    // The file written aside must be gone after the replacement, having taken the target's name.
    EXPECT_FALSE(fs::exists(replacement_path(replaced)));
    for (const auto& path : {fresh, existing, replaced}) {
        auto dacl = read_dacl(path);
        if (running_under_wine() && !dacl.is_protected) {
            GTEST_SKIP() << "Wine keeps no access lists for files (it makes one up from the "
                            "file mode)";
        }
        ASSERT_TRUE(dacl.read) << path_text(path);
        EXPECT_TRUE(dacl.is_protected) << path_text(path);
        // These are the well-known SIDs of the system account and the Administrators group. The
        // vectors are compared whole, so a further allowing entry or another order fails too.
        EXPECT_EQ(dacl.sids, (std::vector<std::string>{"S-1-5-18", "S-1-5-32-544"}))
            << path_text(path);
    }
}

TEST(WindowsFiles, RenameReplacesAndFlushNeedsAnExistingFile) {
    TempDir dir;
    write_text(dir / "a.part", "new");
    write_text(dir / "a.dump", "old");
    // The new content is flushed before the rename and the folder after it, the order that keeps a
    // power cut from leaving the new name on unwritten data.
    ASSERT_TRUE(platform::flush_file(dir / "a.part"));
    ASSERT_TRUE(platform::rename_replacing(dir / "a.part", dir / "a.dump"));
    ASSERT_TRUE(platform::flush_folder(dir.path()));
    EXPECT_EQ(read_file(dir / "a.dump"), "new");
    EXPECT_FALSE(fs::exists(dir / "a.part"));
    // The source has moved away, so the second rename must report a missing file, not pass as
    // already done.
    auto again = platform::rename_replacing(dir / "a.part", dir / "a.dump");
    ASSERT_FALSE(again);
    EXPECT_TRUE(ends_with_error(again.error(), ERROR_FILE_NOT_FOUND)) << again.error();
}

// --- randomness and time ---------------------------------------------------------------------

TEST(WindowsRandomAndTime, RandomBytesDifferAndLocalTimeMatchesTheSystem) {
    auto a = platform::secure_random_16();
    auto b = platform::secure_random_16();
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    // Two honest draws of 16 bytes coincide with a chance of 1 in 2^128, so equal results mean a
    // broken source.
    EXPECT_NE(*a, *b);

    SYSTEMTIME st{};
    GetLocalTime(&st);
    auto t = platform::to_local_time(std::chrono::system_clock::now());
    ASSERT_TRUE(t);
    // SYSTEMTIME counts months from 1 and weekdays from 0 for Sunday, so the local time must
    // number them the same way.
    EXPECT_EQ(t->year, st.wYear);
    EXPECT_EQ(t->month, st.wMonth);
    EXPECT_EQ(t->day, st.wDay);
    EXPECT_EQ(t->weekday, st.wDayOfWeek);
    EXPECT_EQ(t->hour, st.wHour);
}

TEST(WindowsProcesses, ThisProcessIsSeenAndAPortItListensOnIsTaken) {
    EXPECT_EQ(platform::null_device(), "NUL");
    auto self = platform::look_at_process(GetCurrentProcessId());
    EXPECT_TRUE(self.exists);
    ASSERT_TRUE(self.program);
    EXPECT_TRUE(ends_with(to_lower_unicode(*self.program), ".exe")) << *self.program;

    // Winsock has to be started before the first socket call, and this start is matched by the
    // WSACleanup below.
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(s, INVALID_SOCKET);
    sockaddr_in a{};
    // The port stays 0, so the system picks a free one and the test cannot collide with a running
    // server. getsockname below tells which one it was.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(s, 1), 0);
    int len = sizeof a;
    ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
    // The address holds the port in network byte order, while tcp_port_use is given the host's.
    const auto port = ntohs(a.sin_port);
    auto taken = platform::tcp_port_use(port);
    EXPECT_TRUE(taken.in_use);
    if (taken.pid) { // where the system tells, it is this process
        EXPECT_EQ(*taken.pid, GetCurrentProcessId());
    }
    ::closesocket(s);
    WSACleanup();
    // This call comes after WSACleanup, so tcp_port_use has to work without Winsock started by its
    // caller. The socket never had a connection, so its port is free as soon as it is closed.
    EXPECT_FALSE(platform::tcp_port_use(port).in_use);
}
