/*
 * Resolves the two loader entry points from the DLL in a given folder, and builds the window texts
 * for a missing loader, a missing runtime and a reported error. The caller's struct is written
 * only once both entry points are found, so a false return leaves it as it was. Each text ends
 * with the same paragraph on what still works.
 */
#include "shell/win32/webview/webview2_api.hpp"

#include <cstdio>
#include <system_error>

namespace tarvik::win32 {
namespace {

const wchar_t kStillWorks[] =
    L"\r\n\r\nThe database server, the nightly backups and the tray menu work as usual: use the "
    L"Tarvik DB Server icon in the notification area to start or stop the server and to open "
    L"its folder.";

} // namespace

bool load_webview2_api(const std::filesystem::path& folder, WebView2Api& api) {
    // By its full path only, and what it needs from its own folder and the system folder.
    if (!folder.has_root_directory()) {
        return false;
    }
    std::error_code ec;
    // A folder such as \app has a root directory but no drive; absolute() adds the current one,
    // because LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR needs a fully qualified path.
    const std::filesystem::path file = std::filesystem::absolute(folder / kLoaderFileName, ec);
    if (ec) {
        return false;
    }
    HMODULE module = LoadLibraryExW(
        file.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) {
        return false;
    }
    auto create = reinterpret_cast<WebView2Api::CreateEnvironment>(reinterpret_cast<void*>(
        GetProcAddress(module, "CreateCoreWebView2EnvironmentWithOptions")));
    auto version = reinterpret_cast<WebView2Api::BrowserVersion>(reinterpret_cast<void*>(
        GetProcAddress(module, "GetAvailableCoreWebView2BrowserVersionString")));
    // A DLL that lacks either export is not accepted as the loader, and the reference taken on it
    // is given back.
    if (create == nullptr || version == nullptr) {
        FreeLibrary(module);
        return false;
    }
    // These pointers are valid only while the DLL stays loaded, so the success path has no
    // FreeLibrary.
    api.create_environment = create;
    api.browser_version = version;
    return true;
}

std::wstring no_loader_text(const std::filesystem::path& folder) {
    return L"Tarvik DB Server\r\n\r\nThe control page cannot be shown: the file "
           L"WebView2Loader.dll is missing from the program's folder (" +
           folder.native() +
           L").\r\n\r\nInstall Tarvik DB Server again to put it back, then open this window "
           L"again from the tray menu." +
           kStillWorks;
}

std::wstring no_runtime_text() {
    return std::wstring(
               L"Tarvik DB Server\r\n\r\nThe control page needs the Microsoft Edge WebView2 "
               L"Runtime, which is not installed on this computer.\r\n\r\nInstall the "
               L"\"Microsoft Edge WebView2 Runtime\" from Microsoft's website (or ask whoever "
               L"looks after this computer to install it), then open this window again from "
               L"the tray menu.") +
           kStillWorks;
}

std::wstring page_failed_text(HRESULT error) {
    // The prefix, eight digits and the terminator take 11 of the 16 places; E_FAIL, for example,
    // gives 0x80004005.
    wchar_t code[16];
    std::swprintf(code, 16, L"0x%08lX", static_cast<unsigned long>(error));
    return std::wstring(L"Tarvik DB Server\r\n\r\nThe control page could not be started: the "
                        L"Microsoft Edge WebView2 Runtime reported error ") +
           code +
           L".\r\n\r\nRepairing or installing the \"Microsoft Edge WebView2 Runtime\" (in "
           L"Windows' Apps settings, or from Microsoft's website) usually mends this; then open "
           L"this window again from the tray menu." +
           kStillWorks;
}

} // namespace tarvik::win32
