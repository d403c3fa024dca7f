// The Win32 shell: the tray menu in this process, and the built program itself.
#include <gtest/gtest.h>

#include <windows.h>

#include <shellapi.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "base/text.hpp"
#include "common/test_support.hpp"
#include "core/bridge/tray_menu.hpp"
#include "core/common/settings.hpp"
#include "core/program/tray_look.hpp"
#include "shell/win32/win32_shell.hpp"
#include "windows/win_support.hpp"

using namespace tarvik;
using namespace tarvik::testing;
using tarvik::win32::Win32Shell;

namespace {

// Checks the program at three levels: the executable's bytes and resources, a Win32Shell driven
// inside the test process, and real processes that hand over to or end one another. In the shell
// test the test's thread owns the window, so calls made from other threads show their effect after
// pump() or run(). The process tests share state through the ProgramData environment variable. A
// ProgramDataFolder must therefore exist before start_program(), whose child inherits the
// variable, and settings are saved there first. Windows and log lines of a child appear at their
// own pace, so wait_until() polls for them.
const fs::path kProgram = fs::path(TARVIK_BUILD_DIR) / "tarvik-dbserver.exe";

// Looks the entry up by command id, not by position. The buffer starts zeroed, so an id that is
// not in the menu gives an empty string, and a text longer than 255 characters is cut.
std::wstring menu_text(HMENU menu, UINT command) {
    wchar_t buf[256] = {};
    GetMenuStringW(menu, command, buf, 256, MF_BYCOMMAND);
    return buf;
}

// Handles what is waiting for this thread's windows.
void pump() {
    MSG msg;
    // A null window takes messages for all windows of this thread as well as messages posted to
    // the thread itself. PeekMessageW does not block, so the loop ends once the queue is empty.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

// Binary mode keeps the runtime from translating line ends, which would shift every offset
// read_pe() uses. A file that cannot be opened gives an empty string, which read_pe() answers with
// default facts.
std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// --- reading the executable -------------------------------------------------------------------

struct PeFacts {
    WORD subsystem = 0;
    std::vector<std::string> imports; // DLL names, lower case
};

// Walks the headers of a 64-bit image as it lies on disk, not as the loader would map it. Anything
// that is not such an image returns the facts gathered so far: subsystem 0 and no imports.
PeFacts read_pe(const std::string& image) {
    PeFacts facts;
    // Gives a pointer into the image, or null when the wanted bytes would run past its end.
    auto at = [&](std::size_t offset, std::size_t size) {
        return offset + size <= image.size() ? image.data() + offset : nullptr;
    };
    auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(at(0, sizeof(IMAGE_DOS_HEADER)));
    if (dos == nullptr || dos->e_magic != IMAGE_DOS_SIGNATURE) {
        return facts;
    }
    auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(
        at(static_cast<std::size_t>(dos->e_lfanew), sizeof(IMAGE_NT_HEADERS64)));
    // The 32-bit optional header has a different layout, so its magic is refused here instead of
    // being read through the 64-bit structure.
    if (nt == nullptr || nt->Signature != IMAGE_NT_SIGNATURE ||
        nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
        return facts;
    }
    facts.subsystem = nt->OptionalHeader.Subsystem;
    auto* sections = IMAGE_FIRST_SECTION(nt);
    // Turns an address in the loaded image into an offset in the file. With a section at address
    // 0x3000 whose data starts at 0x1800 in the file, 0x3010 becomes 0x1810. An address in no
    // section gives the image size, for which at() returns null.
    auto file_offset = [&](DWORD rva) -> std::size_t {
        for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i) {
            const auto& s = sections[i];
            if (rva >= s.VirtualAddress && rva < s.VirtualAddress + s.Misc.VirtualSize) {
                return rva - s.VirtualAddress + s.PointerToRawData;
            }
        }
        return image.size();
    };
    const auto& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    // The import table carries no count: it ends with a descriptor whose name is zero. An image
    // without imports has table address 0, which lies in no section, so the loop stops on its
    // first turn.
    for (std::size_t offset = file_offset(dir.VirtualAddress);;
         offset += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
        auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(
            at(offset, sizeof(IMAGE_IMPORT_DESCRIPTOR)));
        if (d == nullptr || d->Name == 0) {
            break;
        }
        // One byte is enough to check, because the name is read up to its zero and the std::string
        // behind the image ends in a zero of its own.
        const char* name = at(file_offset(d->Name), 1);
        if (name != nullptr) {
            facts.imports.push_back(to_lower_unicode(name));
        }
    }
    return facts;
}

std::string manifest_of(const fs::path& exe) {
    // Loaded as data, the executable's resources can be read without running its code or resolving
    // its imports.
    HMODULE module = LoadLibraryExW(exe.c_str(), nullptr,
                                    LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (module == nullptr) {
        return {};
    }
    std::string text;
    HRSRC res = FindResourceW(module, MAKEINTRESOURCEW(1), RT_MANIFEST);
    if (res != nullptr) {
        HGLOBAL data = LoadResource(module, res);
        // The bytes are copied out here because the resource memory belongs to the module and goes
        // away with FreeLibrary().
        text.assign(static_cast<const char*>(LockResource(data)), SizeofResource(module, res));
    }
    FreeLibrary(module);
    return text;
}

// --- running the program ----------------------------------------------------------------------

struct Started {
    // Stays null when the start failed, with the reason in `error`. Otherwise the test that
    // started the program has to close it.
    HANDLE process = nullptr;
    DWORD pid = 0;
    DWORD error = 0;
};

Started start_program(const std::wstring& args) {
    // The path is quoted because it may contain spaces. CreateProcessW may write into the command
    // line, so it needs this modifiable string and not a literal.
    std::wstring line = L"\"" + kProgram.native() + L"\" " + args;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    Started s;
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &pi)) {
        s.error = GetLastError();
        return s;
    }
    CloseHandle(pi.hThread);
    s.process = pi.hProcess;
    s.pid = pi.dwProcessId;
    return s;
}

// EnumWindows also reports hidden top-level windows, so this finds a program started for the tray.
// The class name is compared too, since a process can own other top-level windows. The result is
// null while the window does not exist yet.
HWND main_window_of(DWORD pid) {
    struct Search {
        DWORD pid;
        HWND found;
    } search{pid, nullptr};
    EnumWindows(
        [](HWND hwnd, LPARAM lp) -> BOOL {
            auto* s = reinterpret_cast<Search*>(lp);
            DWORD owner = 0;
            GetWindowThreadProcessId(hwnd, &owner);
            wchar_t cls[128] = {};
            GetClassNameW(hwnd, cls, 128);
            if (owner == s->pid && std::wstring(cls) == win32::kWindowClass) {
                s->found = hwnd;
                // FALSE stops the enumeration at the first match.
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

template <class F> bool wait_until(F condition, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) {
            return true;
        }
        Sleep(50);
    }
    // One last look after the limit catches a condition that became true during the final sleep.
    return condition();
}

// Points the programs started by a test at a private ProgramData folder.
class ProgramDataFolder {
  public:
    // `dir_` is a member, so the folder already exists when this body runs, and it is removed only
    // after the destructor body has cleared the variable.
    ProgramDataFolder() { SetEnvironmentVariableW(L"ProgramData", dir_.path().c_str()); }
    ~ProgramDataFolder() { SetEnvironmentVariableW(L"ProgramData", nullptr); }
    fs::path app_folder() const { return dir_ / "Tarvik"; }

  private:
    TempDir dir_;
};

} // namespace

TEST(WindowsExecutable, IsAGuiProgramThatImportsOnlySystemLibraries) {
    auto facts = read_pe(file_bytes(kProgram));
    EXPECT_EQ(facts.subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);
    // With an empty list the loop below would check nothing and pass.
    ASSERT_FALSE(facts.imports.empty());
    const std::set<std::string> system = {"kernel32.dll", "user32.dll",   "gdi32.dll",
                                          "advapi32.dll", "shell32.dll",  "ole32.dll",
                                          "bcrypt.dll",   "msvcrt.dll",   "comctl32.dll",
                                          "ws2_32.dll",   "iphlpapi.dll", "oleaut32.dll"};
    for (const auto& dll : facts.imports) {
        EXPECT_TRUE(system.count(dll)) << dll << " is not a library of Windows itself";
    }
}

TEST(WindowsExecutable, CarriesTheManifestAndTheIcon) {
    std::string manifest = manifest_of(kProgram);
    ASSERT_FALSE(manifest.empty());
    for (const char* part :
         {"level=\"requireAdministrator\"", ">PerMonitorV2</dpiAwareness>", ">true</longPathAware>",
          "name=\"Microsoft.Windows.Common-Controls\"", "version=\"6.0.0.0\""}) {
        EXPECT_NE(manifest.find(part), std::string::npos) << part;
    }
    HMODULE module = LoadLibraryExW(kProgram.c_str(), nullptr,
                                    LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module, nullptr);
    // Icons are found through their group resource; the single images inside it have ids of their
    // own.
    EXPECT_NE(FindResourceW(module, MAKEINTRESOURCEW(win32::kAppIconId), RT_GROUP_ICON), nullptr);
    FreeLibrary(module);
}

TEST(WindowsShell, TheTrayMenuFollowsTheModelAndItsHandlers) {
    Win32Shell shell(GetModuleHandleW(nullptr));
    auto created = shell.create_window();
    ASSERT_TRUE(created) << created.error();
    EXPECT_FALSE(IsWindowVisible(shell.window()));
    std::vector<std::string> chosen;
    int activated = 0;
    auto entries = tray_menu_entries();
    ASSERT_TRUE(shell.build_tray(
        entries, [&](const std::string& id) { chosen.push_back(id); }, [&] { ++activated; }));
    HMENU menu = shell.tray_menu();
    ASSERT_EQ(GetMenuItemCount(menu), static_cast<int>(entries.size()));
    for (UINT i = 0; i < entries.size(); ++i) {
        MENUITEMINFOW info{};
        info.cbSize = sizeof info;
        info.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_ID;
        // TRUE selects by position, so item i of the menu lines up with entries[i], separators
        // included.
        ASSERT_TRUE(GetMenuItemInfoW(menu, i, TRUE, &info));
        EXPECT_EQ((info.fType & MFT_SEPARATOR) != 0, entries[i].separator) << i;
        if (!entries[i].separator) {
            EXPECT_EQ(menu_text(menu, info.wID), path_from_text(entries[i].text).native()) << i;
            EXPECT_EQ((info.fState & MFS_DISABLED) != 0, !entries[i].enabled) << i;
            // Choosing the entry (as the menu's command) hands its id to the program.
            SendMessageW(shell.window(), WM_COMMAND, info.wID, 0);
        }
    }
    std::vector<std::string> ids;
    for (const auto& e : entries) {
        if (!e.separator) {
            ids.push_back(e.id);
        }
    }
    // SendMessageW to a window of the same thread returns after the handler has run, so no pumping
    // is needed. The command goes straight to the window and not through the menu, so disabled
    // entries are expected here too.
    EXPECT_EQ(chosen, ids);

    // A left click is the release of the button; a right click opens the menu only.
    SendMessageW(shell.window(), win32::kTrayCallbackMessage, 0, MAKELPARAM(NIN_SELECT, 1));
    SendMessageW(shell.window(), win32::kTrayCallbackMessage, 0, MAKELPARAM(WM_MOUSEMOVE, 1));
    SendMessageW(shell.window(), win32::kTrayCallbackMessage, 0, MAKELPARAM(WM_LBUTTONDOWN, 1));
    // Three messages were sent and one may count: a result of 2 or 3 would mean that moving the
    // mouse or pressing the button also activates.
    if (shell.tray_icon_shown()) {
        EXPECT_EQ(activated, 1);
    } else {
        std::printf("note: no notification area here; the icon events were not checked\n");
    }

    // The status line changes from another thread, on the window's thread.
    std::thread([&] { shell.set_tray_text("line", "Stopped - port 7432 - - connected"); }).join();
    // The thread has been joined, yet the old text still stands: set_tray_text() leaves the change
    // to the window's thread, which makes it during the pump() below.
    EXPECT_EQ(menu_text(menu, Win32Shell::kFirstCommand), L"Reading the server...");
    pump();
    EXPECT_EQ(menu_text(menu, Win32Shell::kFirstCommand), L"Stopped - port 7432 - - connected");

    // A notice from another thread becomes a balloon from the tray icon.
    std::thread([&] {
        shell.notify("Backup problem", "No checked backup since Monday 02:00.", true);
    }).join();
    pump();
    if (shell.tray_icon_shown()) {
        EXPECT_EQ(shell.balloons_shown(), 1);
    }

    // show_main_window from another thread shows the window.
    std::thread([&] { shell.show_main_window(); }).join();
    pump();
    EXPECT_TRUE(IsWindowVisible(shell.window()));

    // Quitting removes the icon, closes the window and ends the loop with the code.
    HWND window = shell.window();
    std::thread([&] { shell.quit(3); }).join();
    // quit() was called before the loop started, so the request has to wait in the queue until
    // run() picks it up.
    EXPECT_EQ(shell.run(), 3);
    EXPECT_FALSE(shell.tray_icon_shown());
    EXPECT_FALSE(IsWindow(window));
}

TEST(WindowsShell, ASecondStartHandsOverToTheFirstAndEndsWithZero) {
    ProgramDataFolder data;
    Settings settings;
    settings.port = 7432;
    settings.data_dir = path_text(data.app_folder() / "pos-db");
    ASSERT_TRUE(save_settings(settings, data.app_folder() / "dbserver.json"));

    // Installed and started for the tray: the first one stays hidden.
    Started first = start_program(L"--tray");
    if (first.error == 740 /* ERROR_ELEVATION_REQUIRED */) {
        GTEST_SKIP() << "the program asks for administrator rights and this test runs without";
    }
    ASSERT_NE(first.process, nullptr) << platform::os_error_text(static_cast<int>(first.error));
    HWND window = nullptr;
    // The condition also stores the handle, so `window` is set once the wait succeeds.
    ASSERT_TRUE(wait_until([&] { return (window = main_window_of(first.pid)) != nullptr; },
                           std::chrono::seconds(30)));
    auto log_file = data.app_folder() / "logs" / "dbserver.log";
    ASSERT_TRUE(
        wait_until([&] { return read_file(log_file).find("starting") != std::string::npos; },
                   std::chrono::seconds(30)));
    // That a window stays hidden cannot be waited for, so this leaves time for one shown by
    // mistake to appear.
    Sleep(500);
    EXPECT_FALSE(IsWindowVisible(window));

    Started second = start_program(L"--tray");
    ASSERT_NE(second.process, nullptr);
    ASSERT_EQ(WaitForSingleObject(second.process, 20000), WAIT_OBJECT_0);
    // Starts at 1 so that a failed query cannot pass for the expected 0.
    DWORD code = 1;
    GetExitCodeProcess(second.process, &code);
    CloseHandle(second.process);
    EXPECT_EQ(code, 0u);
    EXPECT_TRUE(
        wait_until([&] { return IsWindowVisible(window) != FALSE; }, std::chrono::seconds(10)));
    // The second start wrote nothing: one start line in the log.
    std::string log = read_file(log_file);
    // The first and last match are at the same place when the word occurs once. The wait above has
    // already seen it, so both being npos is ruled out.
    EXPECT_EQ(log.find("starting"), log.rfind("starting")) << log;

    // Closing the window ends the first one with code 0.
    PostMessageW(window, WM_CLOSE, 0, 0);
    ASSERT_EQ(WaitForSingleObject(first.process, 20000), WAIT_OBJECT_0);
    GetExitCodeProcess(first.process, &code);
    CloseHandle(first.process);
    EXPECT_EQ(code, 0u);
}

TEST(WindowsShell, AStartWithQuitEndsTheRunningOneAndWaitsForIt) {
    ProgramDataFolder data;
    Settings settings;
    settings.port = 7432;
    settings.data_dir = path_text(data.app_folder() / "pos-db");
    ASSERT_TRUE(save_settings(settings, data.app_folder() / "dbserver.json"));

    // Nothing runs: --quit ends at once with 0 and starts nothing.
    Started alone = start_program(L"--quit");
    if (alone.error == 740 /* ERROR_ELEVATION_REQUIRED */) {
        GTEST_SKIP() << "the program asks for administrator rights and this test runs without";
    }
    ASSERT_NE(alone.process, nullptr);
    ASSERT_EQ(WaitForSingleObject(alone.process, 20000), WAIT_OBJECT_0);
    DWORD code = 1;
    GetExitCodeProcess(alone.process, &code);
    CloseHandle(alone.process);
    EXPECT_EQ(code, 0u);
    EXPECT_FALSE(fs::exists(data.app_folder() / "logs" / "dbserver.log"));

    Started first = start_program(L"--tray");
    ASSERT_NE(first.process, nullptr);
    // The first program has to be up before --quit starts, or this would repeat the case above,
    // where nothing runs.
    ASSERT_TRUE(
        wait_until([&] { return main_window_of(first.pid) != nullptr; }, std::chrono::seconds(30)));
    Started second = start_program(L"--quit");
    ASSERT_NE(second.process, nullptr);
    ASSERT_EQ(WaitForSingleObject(second.process, 40000), WAIT_OBJECT_0);
    GetExitCodeProcess(second.process, &code);
    CloseHandle(second.process);
    EXPECT_EQ(code, 0u);
    // The second one waited: the first has ended by the time it returned, with 0.
    EXPECT_EQ(WaitForSingleObject(first.process, 0), WAIT_OBJECT_0);
    GetExitCodeProcess(first.process, &code);
    CloseHandle(first.process);
    EXPECT_EQ(code, 0u);
}
