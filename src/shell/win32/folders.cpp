// The folder opener and the folder picker.
#include <windows.h>

#include <shellapi.h>
#include <shobjidl.h>

#include "shell/win32/win32_shell.hpp"

namespace tarvik::win32 {

void Win32Shell::open_folder(const std::filesystem::path& folder) {
    // The closure takes its own copy of the path, since it may run after the caller's folder is
    // gone.
    std::wstring path = folder.native();
    on_window_thread(
        [path] { ShellExecuteW(nullptr, L"open", path.c_str(), nullptr, nullptr, SW_SHOWNORMAL); });
}

// Needs COM initialised on the calling thread and blocks until the dialog closes. A cancelled
// dialog and a failed step both give an empty result.
std::optional<std::filesystem::path> pick_folder(HWND owner) {
    IFileOpenDialog* dialog = nullptr;
    if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                                IID_PPV_ARGS(&dialog)))) {
        return std::nullopt;
    }
    std::optional<std::filesystem::path> chosen;
    FILEOPENDIALOGOPTIONS options = 0;
    dialog->GetOptions(&options);
    // Added to the dialog's default options. Forcing file system items matters below: a virtual
    // folder has no path for SIGDN_FILESYSPATH to return.
    dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST);
    if (SUCCEEDED(dialog->Show(owner))) {
        IShellItem* item = nullptr;
        if (SUCCEEDED(dialog->GetResult(&item))) {
            wchar_t* path = nullptr;
            if (SUCCEEDED(item->GetDisplayName(SIGDN_FILESYSPATH, &path))) {
                chosen = std::filesystem::path(path);
                CoTaskMemFree(path);
            }
            item->Release();
        }
    }
    dialog->Release();
    return chosen;
}

std::vector<std::string> command_line_arguments() {
    std::vector<std::string> args;
    int n = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &n);
    // Starts at 1 to skip the program's name.
    for (int i = 1; argv != nullptr && i < n; ++i) {
        std::wstring_view a(argv[i]);
        // The first call measures, the second fills: `é` is one UTF-16 unit but gives a length of
        // 2. An empty argument gives 0 and is kept as an empty string, so later arguments hold
        // their positions.
        int len = WideCharToMultiByte(CP_UTF8, 0, a.data(), static_cast<int>(a.size()), nullptr, 0,
                                      nullptr, nullptr);
        std::string text(static_cast<std::size_t>(len > 0 ? len : 0), '\0');
        WideCharToMultiByte(CP_UTF8, 0, a.data(), static_cast<int>(a.size()), text.data(), len,
                            nullptr, nullptr);
        args.push_back(std::move(text));
    }
    LocalFree(argv);
    return args;
}

} // namespace tarvik::win32
