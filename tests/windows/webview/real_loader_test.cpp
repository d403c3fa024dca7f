// The real WebView2Loader.dll under Wine, where no WebView2 runtime is installed: the program
// starts, says in its window what is missing, and keeps its tray.
#include <gtest/gtest.h>
#include <windows.h>

#include <shellapi.h>

#include <chrono>

#include "base/text.hpp"
#include "common/test_support.hpp"
#include "core/bridge/tray_menu.hpp"
#include "core/program/tray_look.hpp"
#include "shell/win32/win32_shell.hpp"
#include "windows/win_support.hpp"

using namespace tarvik;
using namespace tarvik::testing;
using tarvik::win32::Win32Shell;

namespace {

const fs::path kBuild = fs::path(TARVIK_BUILD_DIR);

void pump() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

template <class F> bool wait_until(F condition) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        Sleep(50);
    }
    return true;
}

void ignore_command(const std::string&, const Json&, CommandReply reply) {
    reply(Json());
}

struct Window {
    HWND main = nullptr;
    std::wstring notice;
};

// The started program's main window and the text of its notice.
Window window_of(DWORD pid) {
    Window found;
    std::pair<DWORD, Window*> search(pid, &found);
    EnumWindows(
        [](HWND hwnd, LPARAM lp) -> BOOL {
            auto* w = reinterpret_cast<std::pair<DWORD, Window*>*>(lp);
            DWORD owner = 0;
            GetWindowThreadProcessId(hwnd, &owner);
            wchar_t cls[128] = {};
            GetClassNameW(hwnd, cls, 128);
            if (owner != w->first || std::wstring(cls) != win32::kWindowClass) {
                return TRUE;
            }
            w->second->main = hwnd;
            EnumChildWindows(
                hwnd,
                [](HWND child, LPARAM lp) -> BOOL {
                    wchar_t text[2048] = {};
                    SendMessageTimeoutW(child, WM_GETTEXT, 2048, reinterpret_cast<LPARAM>(text),
                                        SMTO_ABORTIFHUNG, 5000, nullptr);
                    reinterpret_cast<Window*>(lp)->notice += text;
                    return TRUE;
                },
                reinterpret_cast<LPARAM>(w->second));
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    return found;
}

// Starts the program (not installed: its window shows at once), waits for its notice naming
// `missing`, opens its tray menu through the icon's own message, and closes it.
void program_says(const fs::path& exe, const std::string& missing,
                  const fs::path& working_folder = {}) {
    TempDir data;
    SetEnvironmentVariableW(L"ProgramData", data.path().c_str());
    std::wstring line = L"\"" + exe.native() + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    BOOL started = CreateProcessW(
        nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
        working_folder.empty() ? exe.parent_path().c_str() : working_folder.c_str(), &si, &pi);
    SetEnvironmentVariableW(L"ProgramData", nullptr);
    if (!started && GetLastError() == 740 /* ERROR_ELEVATION_REQUIRED */) {
        GTEST_SKIP() << "the program asks for administrator rights and this test runs without";
    }
    ASSERT_TRUE(started) << GetLastError();
    CloseHandle(pi.hThread);
    Window w;
    bool said = wait_until([&] {
        w = window_of(pi.dwProcessId);
        return path_text(fs::path(w.notice)).find(missing) != std::string::npos;
    });
    EXPECT_TRUE(said) << path_text(fs::path(w.notice));
    EXPECT_TRUE(IsWindowVisible(w.main));
    // The program still answers its tray icon: a left click (NIN_SELECT) is handled without
    // harm, and the window stays.
    DWORD_PTR result = 0;
    EXPECT_NE(SendMessageTimeoutW(w.main, win32::kTrayCallbackMessage, 0, MAKELPARAM(NIN_SELECT, 1),
                                  SMTO_ABORTIFHUNG, 10000, &result),
              0);
    // The status thread and the rest keep running until the window is closed.
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 1000), static_cast<DWORD>(WAIT_TIMEOUT));
    PostMessageW(w.main, WM_CLOSE, 0, 0);
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 30000), WAIT_OBJECT_0);
    DWORD code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    EXPECT_EQ(code, 0u);
}

} // namespace

TEST(RealWebView2Loader, WithoutTheRuntimeTheWindowNamesItAndTheTrayStays) {
    if (!running_under_wine()) {
        GTEST_SKIP() << "a Windows machine may have the runtime";
    }
    ASSERT_TRUE(fs::exists(kBuild / "WebView2Loader.dll"));
    Win32Shell shell(GetModuleHandleW(nullptr));
    ASSERT_TRUE(shell.create_window());
    ASSERT_TRUE(shell.build_tray(
        tray_menu_entries(), [](const std::string&) {}, [] {}));
    shell.enable_page(&ignore_command, kBuild);
    shell.show_main_window();
    pump();
    std::string notice = path_text(fs::path(shell.notice_text()));
    EXPECT_NE(notice.find("Microsoft Edge WebView2 Runtime"), std::string::npos) << notice;
    EXPECT_NE(notice.find("notification area"), std::string::npos) << notice;
    EXPECT_NE(shell.tray_menu(), nullptr);

    // Without the loader beside it, the window names the missing file.
    TempDir empty;
    Win32Shell second(GetModuleHandleW(nullptr));
    ASSERT_TRUE(second.create_window());
    second.enable_page(&ignore_command, empty.path());
    second.show_main_window();
    pump();
    notice = path_text(fs::path(second.notice_text()));
    EXPECT_NE(notice.find("WebView2Loader.dll is missing"), std::string::npos) << notice;
}

TEST(RealWebView2Loader, TheProgramStartsAndSaysWhatIsMissing) {
    if (!running_under_wine()) {
        GTEST_SKIP() << "a Windows machine may have the runtime";
    }
    // Beside the real loader: the runtime is what is missing.
    program_says(kBuild / "tarvik-dbserver.exe", "Microsoft Edge WebView2 Runtime");
    // Alone in a folder: the loader is.
    TempDir alone;
    fs::copy_file(kBuild / "tarvik-dbserver.exe", alone / "tarvik-dbserver.exe");
    program_says(alone / "tarvik-dbserver.exe", "WebView2Loader.dll is missing");
    // A loader in the working folder is not taken in its place.
    program_says(alone / "tarvik-dbserver.exe", "WebView2Loader.dll is missing", kBuild);
}
