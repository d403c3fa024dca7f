// The control page on Windows: a WebView2 controller on the main window, the bridge between
// the page's script and the program, the page's files served from the executable.
//
// Everything here runs on the window's thread. Replies (which may be made on any thread) and
// events go through `post`, which queues them for the window's thread in order.
#pragma once

#include <windows.h>

#include <WebView2.h>
#include <wrl/client.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "core/bridge/commands.hpp"
#include "shell/win32/webview/webview2_api.hpp"

namespace tarvik::win32 {

// The private address the page is served under; nothing else may be navigated to.
inline constexpr wchar_t kPageOrigin[] = L"https://tarvik.invalid/";
inline constexpr wchar_t kStartPage[] = L"https://tarvik.invalid/index.html";

struct PageHostHandlers {
    // A command from the page; the reply may be called on any thread, once.
    std::function<void(const std::string& name, const Json& args, CommandReply reply)> command;
    // The folder picker (window thread): the chosen folder, or nothing.
    std::function<std::optional<std::string>()> pick_folder;
    // Queues a call for the window's thread, after those queued before it.
    std::function<void(std::function<void()>)> post;
    // The page cannot be shown: the text for the window, saying why and what to do.
    std::function<void(const std::wstring& text)> failed;
    // The web view is up on the window.
    std::function<void()> shown;
};

class PageHost {
  public:
    // resources: the module holding the page's files (the executable).
    PageHost(HWND parent, HMODULE resources, WebView2Api api, std::filesystem::path user_data,
             PageHostHandlers handlers);
    ~PageHost();
    PageHost(const PageHost&) = delete;
    PageHost& operator=(const PageHost&) = delete;

    // Checks for the runtime and starts creating the web view; `failed` says when it cannot.
    void start();
    // Keeps the web view on the parent's client area (WM_SIZE, WM_DPICHANGED).
    void fit();
    // The parent moved (WM_MOVE): the web view's pop-ups follow.
    void moved();
    // The parent got the focus: the page gets it.
    void focus();
    // Sends an event to the page; dropped while no page has finished loading.
    void send_event(const std::string& name, const Json& payload);

    bool running() const { return controller_ != nullptr; }
    bool page_loaded() const { return loaded_; }

  private:
    HRESULT on_environment(HRESULT result, ICoreWebView2Environment* environment);
    HRESULT on_controller(HRESULT result, ICoreWebView2Controller* controller);
    void on_message(ICoreWebView2WebMessageReceivedEventArgs* args);
    void on_resource(ICoreWebView2WebResourceRequestedEventArgs* args);
    void answer(std::optional<std::uint64_t> id, const Result<Json>& result);
    void post_json(const std::string& text);
    void stop(const std::wstring& text);

    HWND parent_;
    HMODULE resources_;
    WebView2Api api_;
    std::filesystem::path user_data_;
    PageHostHandlers handlers_;
    // Shared with the calls queued for the window's thread: false once the host is gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    Microsoft::WRL::ComPtr<ICoreWebView2Environment> environment_;
    Microsoft::WRL::ComPtr<ICoreWebView2Controller> controller_;
    Microsoft::WRL::ComPtr<ICoreWebView2> webview_;
    bool loaded_ = false;
};

// The folder for the web view's own data: %LOCALAPPDATA%\Tarvik\WebView2.
std::filesystem::path webview_user_data_folder();

} // namespace tarvik::win32
