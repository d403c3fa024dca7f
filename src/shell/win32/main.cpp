// The program's entry point on Windows.
#include <windows.h>

#include <objbase.h>

#include "base/text.hpp"
#include "core/front/program.hpp"
#include "core/install/uninstall.hpp"
#include "core/restore/wal_fetch.hpp"
#include "platform/platform.hpp"
#include "shell/win32/single_instance.hpp"
#include "shell/win32/win32_shell.hpp"
#ifdef TARVIK_AUTOMATION
#include "shell/win32/automation_pipe.hpp"
#endif

using namespace tarvik;

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    // DLLs come from the system folder and the program's own folder only, never from the
    // working folder or PATH, which people without administrator rights may be able to write.
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
    // The server's restore_command: a file of the archive copied, and nothing else started.
    if (auto args = win32::command_line_arguments(); is_fetch_wal_mode(args)) {
        ExitProcess(static_cast<UINT>(run_fetch_wal_mode({args.begin() + 1, args.end()})));
    }
    // The uninstaller's steps that need the program's own knowledge (its settings, the
    // service, the logon task), run before it deletes the program's files.
    if (auto args = win32::command_line_arguments(); is_uninstall_mode(args)) {
        ExitProcess(static_cast<UINT>(run_uninstall_mode(args)));
    }
    // A second start hands over to the first before it opens a window or touches a file.
    // With --quit it asks the first to end and waits for it (a setup replacing the files).
    bool quit_asked = false;
    for (const auto& arg : win32::command_line_arguments()) {
        quit_asked = quit_asked || arg == "--quit";
    }
    win32::SingleInstance guard;
    if (quit_asked) {
        return guard.another_runs() && !guard.ask_to_quit(30000) ? 1 : 0;
    }
    if (guard.another_runs()) {
        guard.hand_over();
        return 0;
    }
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);

    // The shell, the program and the threads they start live until the process ends.
    auto* shell = new win32::Win32Shell(instance);
    if (auto created = shell->create_window(); !created) {
        std::wstring text =
            L"Tarvik DB Server could not start: " + path_from_text(created.error()).native();
        MessageBoxW(nullptr, text.c_str(), win32::kProductTitle, MB_OK | MB_ICONERROR);
        ExitProcess(1);
    }
    auto* program = new Program;
    shell->on_second_instance([program] { program->second_instance(); });

    std::optional<std::filesystem::path> folder;
    if (auto exe = platform::executable_path()) {
        folder = exe->parent_path();
    }
    // The control page, with WebView2Loader.dll from beside the executable.
    shell->enable_page(
        [program](const std::string& name, const Json& args, CommandReply reply) {
            program->command(name, args, std::move(reply));
        },
        folder.value_or(std::filesystem::path()));
    Shell* program_shell = shell;
#ifdef TARVIK_AUTOMATION
    program_shell = win32::start_automation_pipe(*shell, *program).release();
#endif
    auto ready = program->setup(*program_shell, win32::command_line_arguments(), folder);
    if (!ready) {
        shell->quit(1);
        std::wstring text =
            L"Tarvik DB Server could not start: " + path_from_text(ready.error()).native();
        MessageBoxW(nullptr, text.c_str(), win32::kProductTitle, MB_OK | MB_ICONERROR);
        ExitProcess(1);
    }
    int code = shell->run();
    // The status and nightly threads still run: end the process without unwinding under them.
    ExitProcess(static_cast<UINT>(code));
}
