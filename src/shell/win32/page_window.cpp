// The control page in the main window, or the notice that stands in for it.
#include <windows.h>

#include "base/text.hpp"
#include "shell/win32/page_support.hpp"
#include "shell/win32/win32_shell.hpp"

namespace tarvik::win32 {

void Win32Shell::enable_page(CommandHandler command, std::filesystem::path loader_folder) {
    // Nothing loads here. start_page uses these values when the window is shown, and returns at
    // once while page_enabled_ is false.
    page_command_ = std::move(command);
    loader_folder_ = std::move(loader_folder);
    page_enabled_ = true;
}

std::wstring Win32Shell::notice_text() const {
    // A hidden notice counts as no notice: once the page is shown the control is hidden but may
    // still hold text.
    if (text_ == nullptr || !IsWindowVisible(text_)) {
        return {};
    }
    int length = GetWindowTextLengthW(text_);
    // GetWindowTextW counts the terminator in the size it is given, hence one extra place. A
    // notice of 5 characters gets a buffer of 6 and is cut back to the 5 copied.
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    text.resize(static_cast<std::size_t>(GetWindowTextW(text_, text.data(), length + 1)));
    return text;
}

void Win32Shell::show_notice(const std::wstring& text) {
    if (text_ == nullptr) {
        return;
    }
    SetWindowTextW(text_, text.c_str());
    ShowWindow(text_, SW_SHOW);
}

#ifdef TARVIK_WEBVIEW2

void Win32Shell::start_page() {
    // Called each time the window is shown: the first time, and again after the page could
    // not be shown (the runtime may have been installed since).
    if (!page_enabled_ || window_ == nullptr || (page_ && !page_failed_)) {
        return;
    }
    // The failed host goes before a new one is made; its destructor turns off the callbacks it
    // still has under way.
    page_.reset();
    page_failed_ = false;
    WebView2Api api;
    // A load_api_ that has been set replaces the loader from the folder.
    bool loaded = load_api_ ? load_api_(api) : load_webview2_api(loader_folder_, api);
    if (!loaded) {
        page_failed_ = true;
        show_notice(no_loader_text(loader_folder_));
        return;
    }
    // An empty notice covers the area while the web view starts; the shown handler hides it.
    show_notice(L"");
    PageHostHandlers handlers;
    handlers.command = page_command_;
    handlers.pick_folder = [this]() -> std::optional<std::string> {
        auto folder = pick_folder(window_);
        if (!folder) {
            return std::nullopt;
        }
        return path_text(*folder);
    };
    handlers.post = [this](std::function<void()> call) { post(std::move(call)); };
    // This just records the failure. The host calls it from inside its own methods, so it must not
    // be destroyed here; the next start_page does that.
    handlers.failed = [this](const std::wstring& text) {
        page_failed_ = true;
        show_notice(text);
    };
    handlers.shown = [this] { ShowWindow(text_, SW_HIDE); };
    page_ = std::make_unique<PageHost>(window_, instance_, api, webview_user_data_folder(),
                                       std::move(handlers));
    page_->start();
}

void Win32Shell::fit_page() {
    if (page_) {
        page_->fit();
    }
}

#else

void Win32Shell::start_page() {}
void Win32Shell::fit_page() {}

#endif

} // namespace tarvik::win32
