// The Windows window shell: the hidden main window, the tray icon with its menu, and the
// carrying over of calls from other threads to the window's thread.
#pragma once

#include <windows.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/bridge/commands.hpp"
#include "core/program/shell.hpp"

namespace tarvik::win32 {

// The application id: the single-instance mutex and the main window's class use it.
inline constexpr wchar_t kInstanceMutex[] = L"Local\\com.tarvik.dbserver";
inline constexpr wchar_t kWindowClass[] = L"com.tarvik.dbserver.main";
inline constexpr wchar_t kProductTitle[] = L"Tarvik DB Server";

// The message a second start sends to the first one's main window.
UINT show_request_message();
// The message that asks the running program to end as "Quit tray" does (a setup about to
// replace the program's files sends it, or a start with --quit).
UINT quit_request_message();

// The message the notification area sends to the main window about the tray icon.
inline constexpr UINT kTrayCallbackMessage = WM_APP + 2;

// Resource ids.
inline constexpr int kAppIconId = 1;
// The tray icon's forms: the server running, stopped, or a problem that needs the owner.
inline constexpr int kTrayRunningIconId = 2;
inline constexpr int kTrayStoppedIconId = 3;
inline constexpr int kTrayProblemIconId = 4;

// The text the main window shows in place of the control page (a build without WebView2).
extern const wchar_t kNoWebViewText[];

class PageHost;
struct WebView2Api;
using CommandHandler = std::function<void(const std::string& name, const Json& args, CommandReply)>;

class Win32Shell : public Shell {
  public:
    explicit Win32Shell(HINSTANCE instance);
    ~Win32Shell() override;
    Win32Shell(const Win32Shell&) = delete;
    Win32Shell& operator=(const Win32Shell&) = delete;

    // Creates the main window, hidden, 720 x 640 logical pixels. Call on the thread that
    // will run the event loop.
    Status create_window();
    // Called on the window's thread when a second start hands over.
    void on_second_instance(std::function<void()> handler);
    // The event loop; returns the exit code given to quit (0 when the window was closed).
    int run();
    // The control page: shown in the main window from its first showing on, its commands
    // going to `command`, with WebView2Loader.dll from loader_folder. Without it (or in a
    // build without WebView2) the window shows a notice.
    void enable_page(CommandHandler command, std::filesystem::path loader_folder);
    // The text the window shows in place of the page ("" while the page is shown).
    std::wstring notice_text() const;
    // Where the page's WebView2 entry points come from instead of WebView2Loader.dll (tests).
    void use_webview_loader(std::function<bool(WebView2Api&)> load) { load_api_ = std::move(load); }
    PageHost* page() const { return page_.get(); }
    // Runs the call on the window's thread after every call queued before it.
    void post(std::function<void()> call);

    HWND window() const { return window_; }
    HMENU tray_menu() const { return menu_; }
    bool tray_icon_shown() const { return icon_added_; }
    // How many balloons the notification area took (for tests).
    int balloons_shown() const { return balloons_; }
    // What a choice of the menu entry with this command id does (as from the tray menu).
    void choose(UINT command);
    static constexpr UINT kFirstCommand = 1000;
    // Runs the call on the window's thread: at once when already there, else posted.
    void on_window_thread(std::function<void()> call);

    // Shell
    void show_main_window() override;
    void emit(const std::string& event, const Json& payload) override;
    void open_folder(const std::filesystem::path& folder) override;
    Status build_tray(const std::vector<TrayEntry>& entries,
                      std::function<void(const std::string& id)> on_choice,
                      std::function<void()> on_activate) override;
    void set_tray_text(const std::string& id, const std::string& text) override;
    void set_tray_enabled(const std::string& id, bool enabled) override;
    void set_tray_icon(const std::string& form) override;
    void notify(const std::string& title, const std::string& body, bool problem) override;
    void quit(int code) override;

  private:
    static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
    LRESULT handle(UINT msg, WPARAM wp, LPARAM lp);
    void run_posted();
    bool add_tray_icon();
    void remove_tray_icon();
    void show_tray_menu();
    void layout();
    void start_page();
    void fit_page();
    void show_notice(const std::wstring& text);

    HINSTANCE instance_;
    HWND window_ = nullptr;
    HWND text_ = nullptr;
    HFONT font_ = nullptr;
    DWORD thread_id_ = 0;
    HMENU menu_ = nullptr;
    HICON big_icon_ = nullptr;
    HICON small_icon_ = nullptr;
    HICON form_icon_ = nullptr; // the tray's image for the server's state, once known
    std::string form_;
    bool icon_added_ = false;
    int balloons_ = 0;
    bool version4_ = false;
    bool tray_built_ = false;
    int exit_code_ = 0;
    std::vector<TrayEntry> entries_;
    std::function<void(const std::string&)> on_choice_;
    std::function<void()> on_activate_;
    std::function<void()> on_second_instance_;
    CommandHandler page_command_;
    std::filesystem::path loader_folder_;
    std::function<bool(WebView2Api&)> load_api_;
    bool page_enabled_ = false;
    bool page_failed_ = false;
    std::unique_ptr<PageHost> page_;
    std::mutex posted_mutex_;
    std::deque<std::function<void()>> posted_;
};

// The native folder picker: the chosen folder, or nothing when cancelled.
std::optional<std::filesystem::path> pick_folder(HWND owner);

// Windows' own parse of this process's command line, without the program name, as UTF-8.
std::vector<std::string> command_line_arguments();

} // namespace tarvik::win32
