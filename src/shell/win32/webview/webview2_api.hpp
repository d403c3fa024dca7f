// WebView2Loader.dll, loaded at run time from the program's folder so that the program starts
// without it, and what the window says when the web view cannot be shown.
#pragma once

#include <windows.h>

#include <WebView2.h>

#include <filesystem>
#include <string>

namespace tarvik::win32 {

// The two entry points of the loader the host uses.
struct WebView2Api {
    using CreateEnvironment = HRESULT(STDAPICALLTYPE*)(
        PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
        ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);
    using BrowserVersion = HRESULT(STDAPICALLTYPE*)(PCWSTR browser_folder, LPWSTR* version);
    CreateEnvironment create_environment = nullptr;
    BrowserVersion browser_version = nullptr;
};

inline constexpr wchar_t kLoaderFileName[] = L"WebView2Loader.dll";

// Loads the loader from the folder (by its full path, never from the search path). Once
// loaded it stays loaded. False when the file is missing or is not the loader.
bool load_webview2_api(const std::filesystem::path& folder, WebView2Api& api);

// The texts the main window shows in place of the page.
std::wstring no_loader_text(const std::filesystem::path& folder);
std::wstring no_runtime_text();
std::wstring page_failed_text(HRESULT error);

} // namespace tarvik::win32
