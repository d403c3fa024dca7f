// The window shell on Linux: a GApplication ("com.tarvik.dbserver") with one hidden
// window that holds the control page, the tray icon, the single-instance guard, the
// folder picker and the folder opener.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtk/gtk.h>

#include "core/front/program.hpp"
#include "core/program/shell.hpp"
#include "shell/gtk/instance_guard.hpp"
#include "shell/gtk/page_view.hpp"
#include "shell/gtk/tray_icon.hpp"

namespace tarvik::gtk {

class GtkShell : public Shell {
  public:
    // args: the program's arguments without its name. With automation (test builds only)
    // WebDriver may drive the page.
    GtkShell(Program& program, std::vector<std::string> args, bool automation);
    GtkShell(const GtkShell&) = delete;
    GtkShell& operator=(const GtkShell&) = delete;

    // The whole life of the program: the single-instance check, the window, the set-up
    // hook, the event loop. Returns the exit code.
    int run(const char* program_name);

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
    void activate();
    void create_window();
    void create_page();
    void quit_now(int code);

    Program& program_;
    std::vector<std::string> args_;
    bool automation_;
    std::optional<std::filesystem::path> exe_folder_;
    GApplication* app_ = nullptr;
    GtkWidget* window_ = nullptr;
    std::unique_ptr<PageView> page_;
    TrayIcon tray_;
    InstanceGuard guard_;
    bool started_ = false;
    bool quitting_ = false;
    int exit_code_ = 0;
};

} // namespace tarvik::gtk
