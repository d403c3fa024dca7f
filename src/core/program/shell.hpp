// What the program asks of its window shell (GTK on Linux, Win32 on Windows). Every call
// may come from any thread; the shell carries it over to its event thread.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace tarvik {

struct TrayEntry {
    std::string id; // empty for a separator
    std::string text;
    bool enabled = true;
    bool separator = false;
};

class Shell {
  public:
    virtual ~Shell() = default;
    // Shows the window labelled "main", un-minimises it and gives it the focus.
    virtual void show_main_window() = 0;
    // Sends an event to every listener of the page; a failure is dropped.
    virtual void emit(const std::string& event, const Json& payload) = 0;
    // Shows the folder in the system's file manager; a failure is dropped.
    virtual void open_folder(const std::filesystem::path& folder) = 0;
    // Builds the tray icon "main" with its menu. on_choice gets the chosen entry's id,
    // on_activate a left click (release). Runs on the event thread.
    virtual Status build_tray(const std::vector<TrayEntry>& entries,
                              std::function<void(const std::string& id)> on_choice,
                              std::function<void()> on_activate) = 0;
    // Changes the text of the tray entry with this id; a failure is dropped.
    virtual void set_tray_text(const std::string& id, const std::string& text) = 0;
    // Offers the tray entry with this id, or greys it out; a failure is dropped.
    virtual void set_tray_enabled(const std::string& id, bool enabled) = 0;
    // Shows the server's state in the tray icon's image: "running", "stopped" or "problem";
    // a failure is dropped and the image stays.
    virtual void set_tray_icon(const std::string& form) = 0;
    // Tells the owner outside the window: a desktop notification (Linux), a balloon from the
    // tray icon (Windows). `problem` picks the warning form. Without a notification service
    // it is dropped; nothing waits for it.
    virtual void notify(const std::string& title, const std::string& body, bool problem) = 0;
    // Ends the program in order: tray icon removed, window closed, process ends with code.
    virtual void quit(int code) = 0;
};

} // namespace tarvik
