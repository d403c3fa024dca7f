/*
 * Runs the main window, the tray icon with its menu, and the message loop, all on the thread that
 * creates the window. Other threads hand over their work as calls in a locked queue, and a posted
 * message wakes the window to run them. Tray clicks, registered messages from a second start and
 * window events meet in one handler, which calls the stored callbacks. create_window comes first,
 * then the tray and callbacks are set up, and run loops until quit or the window's destruction
 * ends it with the stored exit code.
 */
#include "shell/win32/win32_shell.hpp"

#include <shellapi.h>

#include "base/text.hpp"
#include "shell/win32/page_support.hpp"

namespace tarvik::win32 {
namespace {

constexpr UINT kRunPosted = WM_APP + 1;
constexpr UINT kTrayCallback = kTrayCallbackMessage;
constexpr UINT kTrayIconId = 1;
// Client size at 96 DPI. At 144 DPI create_window scales 720 by 640 to 1080 by 960.
constexpr int kLogicalWidth = 720;
constexpr int kLogicalHeight = 640;

UINT taskbar_created_message() {
    static const UINT message = RegisterWindowMessageW(L"TaskbarCreated");
    return message;
}

// Without a window the system's DPI is used, as when the first size is worked out. The result is
// never 0, so scaling always has a usable value.
UINT window_dpi(HWND hwnd) {
    UINT dpi = hwnd != nullptr ? GetDpiForWindow(hwnd) : GetDpiForSystem();
    return dpi != 0 ? dpi : USER_DEFAULT_SCREEN_DPI;
}

std::wstring wide(const std::string& text) {
    return path_from_text(text).native();
}

// The notification area's record of the program's one tray icon, nothing else filled in.
NOTIFYICONDATAW tray_icon_data(HWND window) {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = window;
    nid.uID = kTrayIconId;
    return nid;
}

} // namespace

const wchar_t kNoWebViewText[] =
    L"Tarvik DB Server\r\n\r\n"
    L"The control page needs the WebView2 host, which this build of the program does not "
    L"include.\r\n\r\n"
    L"The database server, the nightly backups and the tray menu work as usual: use the "
    L"Tarvik DB Server icon in the notification area to start or stop the server and to "
    L"open its folder.";

UINT show_request_message() {
    static const UINT message = RegisterWindowMessageW(L"com.tarvik.dbserver.show");
    return message;
}

UINT quit_request_message() {
    static const UINT message = RegisterWindowMessageW(L"com.tarvik.dbserver.quit");
    return message;
}

Win32Shell::Win32Shell(HINSTANCE instance) : instance_(instance) {}

// The page goes first because it sits on the window, and the icon next because its record names
// the window. DestroyWindow calls back into handle at once, while the members are still there.
Win32Shell::~Win32Shell() {
    page_.reset();
    remove_tray_icon();
    if (window_ != nullptr) {
        DestroyWindow(window_);
    }
    if (menu_ != nullptr) {
        DestroyMenu(menu_);
    }
    if (font_ != nullptr) {
        DeleteObject(font_);
    }
}

Status Win32Shell::create_window() {
    // This thread owns the window and gets its messages, so run must be called on it too.
    // on_window_thread compares against this id.
    thread_id_ = GetCurrentThreadId();
    big_icon_ = static_cast<HICON>(LoadImageW(instance_, MAKEINTRESOURCEW(kAppIconId), IMAGE_ICON,
                                              GetSystemMetrics(SM_CXICON),
                                              GetSystemMetrics(SM_CYICON), LR_DEFAULTCOLOR));
    small_icon_ = static_cast<HICON>(LoadImageW(instance_, MAKEINTRESOURCEW(kAppIconId), IMAGE_ICON,
                                                GetSystemMetrics(SM_CXSMICON),
                                                GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR));
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &Win32Shell::window_proc;
    wc.hInstance = instance_;
    wc.hIcon = big_icon_;
    wc.hIconSm = small_icon_;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = kWindowClass;
    if (RegisterClassExW(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        return fail("the main window class could not be registered (os error " +
                    std::to_string(GetLastError()) + ")");
    }
    UINT dpi = window_dpi(nullptr);
    // The wanted client area, which the next call enlarges by the frame and title bar so that the
    // page area keeps its full size.
    RECT r{0, 0, MulDiv(kLogicalWidth, dpi, 96), MulDiv(kLogicalHeight, dpi, 96)};
    AdjustWindowRectExForDpi(&r, WS_OVERLAPPEDWINDOW, FALSE, 0, dpi);
    window_ = CreateWindowExW(0, kWindowClass, kProductTitle, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                              CW_USEDEFAULT, r.right - r.left, r.bottom - r.top, nullptr, nullptr,
                              instance_, this);
    if (window_ == nullptr) {
        return fail("the main window could not be created (os error " +
                    std::to_string(GetLastError()) + ")");
    }
    // Made with no size, since layout places it and gives it a font right after.
    text_ = CreateWindowExW(0, L"STATIC", kNoWebViewText, WS_CHILD | WS_VISIBLE | SS_LEFT, 0, 0, 0,
                            0, window_, nullptr, instance_, nullptr);
    layout();
    // Windows sends this to the highest window of the process only once it allows it.
    ChangeWindowMessageFilterEx(window_, show_request_message(), MSGFLT_ALLOW, nullptr);
    ChangeWindowMessageFilterEx(window_, quit_request_message(), MSGFLT_ALLOW, nullptr);
    ChangeWindowMessageFilterEx(window_, taskbar_created_message(), MSGFLT_ALLOW, nullptr);
    return {};
}

void Win32Shell::layout() {
    // WM_SIZE can arrive while the window is still being created, before the text control exists.
    if (text_ == nullptr) {
        return;
    }
    UINT dpi = window_dpi(window_);
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof metrics;
    if (SystemParametersInfoForDpi(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0, dpi)) {
        HFONT font = CreateFontIndirectW(&metrics.lfMessageFont);
        if (font != nullptr) {
            // The control gets the new font before the old one is deleted, so it never draws with
            // a deleted one. When no new font can be made, the old one stays.
            SendMessageW(text_, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
            if (font_ != nullptr) {
                DeleteObject(font_);
            }
            font_ = font;
        }
    }
    RECT client{};
    GetClientRect(window_, &client);
    // At 144 DPI the margin is 36 pixels, so a client area 1080 wide leaves 1008 for the text.
    int margin = MulDiv(24, dpi, 96);
    MoveWindow(text_, margin, margin, client.right - 2 * margin, client.bottom - 2 * margin, TRUE);
}

void Win32Shell::on_second_instance(std::function<void()> handler) {
    on_second_instance_ = std::move(handler);
}

int Win32Shell::run() {
    MSG msg;
    // GetMessageW gives 0 for WM_QUIT and -1 for an error, and both end the loop.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return exit_code_;
}

LRESULT CALLBACK Win32Shell::window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    // The last argument of CreateWindowExW arrives here and is kept with the window. Messages that
    // come before this one find no object and get the default handling.
    if (msg == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lp);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<Win32Shell*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self == nullptr) {
        return DefWindowProcW(hwnd, msg, wp, lp);
    }
    // CreateWindowExW has not returned yet, but handle already needs window_ for the messages sent
    // during creation.
    if (msg == WM_NCCREATE) {
        self->window_ = hwnd;
    }
    return self->handle(msg, wp, lp);
}

// Registered messages get their numbers at run time, so they are compared here and cannot be case
// labels below.
LRESULT Win32Shell::handle(UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == show_request_message()) {
        if (on_second_instance_) {
            on_second_instance_();
        } else {
            show_main_window();
        }
        return 0;
    }
    // A failed registration gives 0, which is also WM_NULL. Without the second test, the WM_NULL
    // posted after the tray menu would then end the program.
    if (msg == quit_request_message() && msg != 0) {
        quit(0);
        return 0;
    }
    if (msg == taskbar_created_message() && msg != 0) {
        // Explorer started again: its notification area has forgotten the icon.
        if (tray_built_) {
            // Cleared first, or add_tray_icon would take the icon as present and return without
            // adding it.
            icon_added_ = false;
            add_tray_icon();
        }
        return 0;
    }
    switch (msg) {
    case kRunPosted:
        run_posted();
        return 0;
    case kTrayCallback:
        // With NOTIFYICON_VERSION_4 the event is in the low word of lParam.
        // Without it (an older notification area) the plain mouse messages come instead.
        switch (LOWORD(lp)) {
        case NIN_SELECT:
        case NIN_KEYSELECT:
        case WM_LBUTTONUP:
            // Lets just one kind of event through for each mode, so one click does not act twice.
            // With version 4, NIN_SELECT gives false != true and passes, while WM_LBUTTONUP gives
            // true != true and is ignored. Without version 4 it is the other way round.
            if ((LOWORD(lp) == WM_LBUTTONUP) != version4_ && on_activate_) {
                on_activate_();
            }
            break;
        case WM_CONTEXTMENU:
        case WM_RBUTTONUP:
            if ((LOWORD(lp) == WM_RBUTTONUP) != version4_) {
                show_tray_menu();
            }
            break;
        default:
            break;
        }
        return 0;
    case WM_COMMAND:
        // Both are zero for a menu command. A control would put its handle in lParam, and an
        // accelerator would put 1 in the high word.
        if (HIWORD(wp) == 0 && lp == 0) {
            choose(LOWORD(wp));
            return 0;
        }
        break;
    case WM_SIZE:
        layout();
        fit_page();
        return 0;
    case WM_MOVE:
#ifdef TARVIK_WEBVIEW2
        if (page_) {
            page_->moved();
        }
#endif
        break;
    case WM_SETFOCUS:
#ifdef TARVIK_WEBVIEW2
        if (page_) {
            page_->focus();
        }
#endif
        return 0;
    case WM_DPICHANGED: {
        auto* suggested = reinterpret_cast<RECT*>(lp);
        SetWindowPos(window_, nullptr, suggested->left, suggested->top,
                     suggested->right - suggested->left, suggested->bottom - suggested->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        // Needed even if the size stays the same, because the font and margin depend on the DPI.
        layout();
        fit_page();
        return 0;
    }
    case WM_CLOSE:
        // Closing the window ends the program, as "Quit tray" does.
        quit(0);
        return 0;
    case WM_ENDSESSION:
        // Nonzero means the session really ends. The process may be ended once this returns, so
        // the icon is taken away now.
        if (wp) {
            remove_tray_icon();
        }
        return 0;
    case WM_DESTROY:
        remove_tray_icon();
        // Cleared after the icon is removed, which still needs the handle. From here on, queued
        // calls that test window_ see that there is no window.
        window_ = nullptr;
        PostQuitMessage(exit_code_);
        return 0;
    default:
        break;
    }
    return DefWindowProcW(window_, msg, wp, lp);
}

// On the window's thread the call runs at once, ahead of calls still in the queue. From another
// thread it is queued and runs later, so callers capture their arguments by value.
void Win32Shell::on_window_thread(std::function<void()> call) {
    if (GetCurrentThreadId() == thread_id_) {
        call();
        return;
    }
    {
        std::lock_guard lock(posted_mutex_);
        posted_.push_back(std::move(call));
    }
    // With no window there is nothing to wake, and the call just stays in the queue.
    HWND target = window_;
    if (target != nullptr) {
        PostMessageW(target, kRunPosted, 0, 0);
    }
}

// Queues even on the window's thread, unlike on_window_thread, so calls made through it keep their
// order.
void Win32Shell::post(std::function<void()> call) {
    {
        std::lock_guard lock(posted_mutex_);
        posted_.push_back(std::move(call));
    }
    HWND target = window_;
    if (target != nullptr) {
        PostMessageW(target, kRunPosted, 0, 0);
    }
}

// Empties the whole queue for one message. If three calls are queued before the first kRunPosted
// is handled, that message runs all three and the other two find nothing.
void Win32Shell::run_posted() {
    for (;;) {
        std::function<void()> call;
        {
            std::lock_guard lock(posted_mutex_);
            if (posted_.empty()) {
                return;
            }
            // Taken out under the lock but run after it is released, so a call may itself post
            // another without a deadlock.
            call = std::move(posted_.front());
            posted_.pop_front();
        }
        call();
    }
}

void Win32Shell::show_main_window() {
    on_window_thread([this] {
        if (window_ == nullptr) {
            return;
        }
        start_page();
        ShowWindow(window_, SW_SHOW);
        // SW_SHOW leaves a minimized window minimized, so it is restored separately.
        if (IsIconic(window_)) {
            ShowWindow(window_, SW_RESTORE);
        }
        SetForegroundWindow(window_);
        // Brings WM_SETFOCUS, through which handle passes the focus on to the page.
        SetFocus(window_);
    });
}

void Win32Shell::emit(const std::string& event, const Json& payload) {
#ifdef TARVIK_WEBVIEW2
    // Queued behind the replies and events before it; dropped while no page has loaded.
    post([this, event, payload] {
        if (page_) {
            page_->send_event(event, payload);
        }
    });
#else
    (void)event;
    (void)payload; // no page listens in this build
#endif
}

Status Win32Shell::build_tray(const std::vector<TrayEntry>& entries,
                              std::function<void(const std::string& id)> on_choice,
                              std::function<void()> on_activate) {
    HMENU menu = CreatePopupMenu();
    if (menu == nullptr) {
        return fail("the tray menu could not be created (os error " +
                    std::to_string(GetLastError()) + ")");
    }
    // The menu is built in a local handle and stored only when complete, so a failure here leaves
    // the members as they were. An entry's command is kFirstCommand plus its index, and separators
    // use up an index too: with a separator at 1, the entry after it has kFirstCommand + 2.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        BOOL added = e.separator
                         ? AppendMenuW(menu, MF_SEPARATOR, 0, nullptr)
                         : AppendMenuW(menu, MF_STRING | (e.enabled ? MF_ENABLED : MF_GRAYED),
                                       kFirstCommand + i, wide(e.text).c_str());
        if (!added) {
            // Read before DestroyMenu, which could replace the error.
            DWORD error = GetLastError();
            DestroyMenu(menu);
            return fail("the tray menu could not be built (os error " + std::to_string(error) +
                        ")");
        }
    }
    menu_ = menu;
    entries_ = entries;
    on_choice_ = std::move(on_choice);
    on_activate_ = std::move(on_activate);
    // Set before the icon is tried, so a later "TaskbarCreated" adds an icon that could not be
    // added now.
    tray_built_ = true;
    if (small_icon_ == nullptr) {
        return fail("the tray icon could not be made: the program has no icon");
    }
    // When the notification area is not there yet (early at logon), the icon is added as
    // soon as it announces itself with "TaskbarCreated".
    add_tray_icon();
    return {};
}

// Returns whether the icon is in the notification area. Calling it again once the icon is there
// changes nothing.
bool Win32Shell::add_tray_icon() {
    if (icon_added_ || window_ == nullptr) {
        return icon_added_;
    }
    NOTIFYICONDATAW nid = tray_icon_data(window_);
    nid.uFlags = NIF_ICON | NIF_TIP | NIF_MESSAGE | NIF_SHOWTIP;
    nid.uCallbackMessage = kTrayCallback;
    // A form set before the icon could be added, or before Explorer started again, is used here.
    nid.hIcon = form_icon_ != nullptr ? form_icon_ : small_icon_;
    // The record starts zeroed and its last character is left alone, so a text that is cut still
    // ends in a zero.
    wcsncpy(nid.szTip, kProductTitle, ARRAYSIZE(nid.szTip) - 1);
    if (!Shell_NotifyIconW(NIM_ADD, &nid)) {
        return false;
    }
    nid.uVersion = NOTIFYICON_VERSION_4;
    // Asked for after each add, because the answer decides which mouse messages handle listens to.
    version4_ = Shell_NotifyIconW(NIM_SETVERSION, &nid) != FALSE;
    icon_added_ = true;
    return true;
}

// Called from quit, WM_DESTROY and the destructor alike. icon_added_ makes the calls after the
// first do nothing.
void Win32Shell::remove_tray_icon() {
    if (!icon_added_ || window_ == nullptr) {
        return;
    }
    NOTIFYICONDATAW nid = tray_icon_data(window_);
    Shell_NotifyIconW(NIM_DELETE, &nid);
    icon_added_ = false;
}

void Win32Shell::show_tray_menu() {
    if (menu_ == nullptr) {
        return;
    }
    POINT at{};
    GetCursorPos(&at);
    // The menu closes when the user clicks elsewhere only if our window is in front.
    SetForegroundWindow(window_);
    // TPM_RETURNCMD returns the chosen command, or 0 when the menu is dismissed, and TPM_NONOTIFY
    // keeps WM_COMMAND from being sent, so a choice is not handled twice.
    UINT command = static_cast<UINT>(
        TrackPopupMenuEx(menu_, TPM_RIGHTBUTTON | TPM_RETURNCMD | TPM_NONOTIFY | TPM_BOTTOMALIGN,
                         at.x, at.y, window_, nullptr));
    // An empty message after the menu makes the window take its turn in the message loop, without
    // which the next opening of the menu may close at once.
    PostMessageW(window_, WM_NULL, 0, 0);
    if (command != 0) {
        choose(command);
    }
}

void Win32Shell::choose(UINT command) {
    // The lower bound is tested first because the subtraction is unsigned: a command below
    // kFirstCommand would wrap to a huge index.
    if (command < kFirstCommand || command - kFirstCommand >= entries_.size()) {
        return;
    }
    const auto& entry = entries_[command - kFirstCommand];
    if (!entry.separator && on_choice_) {
        on_choice_(entry.id);
    }
}

// Changes the stored entry and the menu together. entries_ needs no lock here because this runs on
// the window's thread.
void Win32Shell::set_tray_text(const std::string& id, const std::string& text) {
    on_window_thread([this, id, text] {
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            if (entries_[i].id == id && !entries_[i].separator) {
                entries_[i].text = text;
                std::wstring w = wide(text);
                MENUITEMINFOW info{};
                info.cbSize = sizeof info;
                info.fMask = MIIM_STRING;
                info.dwTypeData = w.data();
                // FALSE means that the item is found by its command number, not by its position.
                SetMenuItemInfoW(menu_, static_cast<UINT>(kFirstCommand + i), FALSE, &info);
            }
        }
    });
}

void Win32Shell::notify(const std::string& title, const std::string& body, bool problem) {
    on_window_thread([this, title, body, problem] {
        // A balloon from the tray icon; without the icon (no notification area) it is dropped.
        if (!icon_added_ || window_ == nullptr) {
            return;
        }
        NOTIFYICONDATAW nid = tray_icon_data(window_);
        nid.uFlags = NIF_INFO;
        std::wstring wtitle = wide(title);
        std::wstring wbody = wide(body);
        // Titles and texts too long for the record are cut to fit, and the zeroed last character
        // ends them.
        wcsncpy(nid.szInfoTitle, wtitle.c_str(), ARRAYSIZE(nid.szInfoTitle) - 1);
        wcsncpy(nid.szInfo, wbody.c_str(), ARRAYSIZE(nid.szInfo) - 1);
        nid.dwInfoFlags = problem ? NIIF_WARNING : NIIF_INFO;
        // Counts just the balloons the notification area accepted.
        if (Shell_NotifyIconW(NIM_MODIFY, &nid)) {
            ++balloons_;
        }
    });
}

void Win32Shell::set_tray_enabled(const std::string& id, bool enabled) {
    on_window_thread([this, id, enabled] {
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            // Skips entries that already have the wanted state, so repeated calls leave the menu
            // alone.
            if (entries_[i].id == id && !entries_[i].separator && entries_[i].enabled != enabled) {
                entries_[i].enabled = enabled;
                EnableMenuItem(menu_, static_cast<UINT>(kFirstCommand + i),
                               MF_BYCOMMAND | (enabled ? MF_ENABLED : MF_GRAYED));
            }
        }
    });
}

void Win32Shell::set_tray_icon(const std::string& form) {
    on_window_thread([this, form] {
        if (form == form_) {
            return;
        }
        // A form other than "running" and "problem" gets the stopped icon.
        int id = form == "running"   ? kTrayRunningIconId
                 : form == "problem" ? kTrayProblemIconId
                                     : kTrayStoppedIconId;
        auto icon = static_cast<HICON>(LoadImageW(instance_, MAKEINTRESOURCEW(id), IMAGE_ICON,
                                                  GetSystemMetrics(SM_CXSMICON),
                                                  GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR));
        if (icon == nullptr) {
            return; // a build without the forms keeps the application icon
        }
        if (form_icon_ != nullptr) {
            DestroyIcon(form_icon_);
        }
        form_icon_ = icon;
        // Stored only after the icon has loaded, so a form that failed to load is tried again on
        // the next call.
        form_ = form;
        // Without an icon in the notification area there is nothing to change yet, and
        // add_tray_icon picks up form_icon_ later.
        if (icon_added_ && window_ != nullptr) {
            NOTIFYICONDATAW nid = tray_icon_data(window_);
            nid.uFlags = NIF_ICON;
            nid.hIcon = form_icon_;
            Shell_NotifyIconW(NIM_MODIFY, &nid);
        }
    });
}

void Win32Shell::quit(int code) {
    on_window_thread([this, code] {
        // Set before DestroyWindow, which runs the WM_DESTROY handler before it returns, and that
        // handler reads the code.
        exit_code_ = code;
        remove_tray_icon();
        if (window_ != nullptr) {
            DestroyWindow(window_); // WM_DESTROY ends the event loop with the code
        } else {
            PostQuitMessage(code);
        }
    });
}

} // namespace tarvik::win32
