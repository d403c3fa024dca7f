// The web view that shows the control page, and the bridge between its script and the
// program: commands in, replies and events out, the folder picker.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <webkit2/webkit2.h>

#include "base/json.hpp"
#include "core/bridge/commands.hpp"

namespace tarvik::gtk {

struct PageHandlers {
    // A command from the page; the reply may be called on any thread.
    std::function<void(const std::string& name, const Json& args, CommandReply reply)> command;
    // The page's folder picker; done gets the chosen folder or nothing (GTK thread).
    std::function<void(std::function<void(std::optional<std::string>)> done)> pick_folder;
    // The page (or an automation client) asked to close the window.
    std::function<void()> close;
};

class PageView {
  public:
    // With automation, the view may be driven by WebDriver (WebKitWebDriver).
    PageView(bool automation, PageHandlers handlers);
    PageView(const PageView&) = delete;
    PageView& operator=(const PageView&) = delete;

    GtkWidget* widget() const { return GTK_WIDGET(view_); }
    // Starts loading tarvik://app/index.html.
    void load();
    // Sends an event to the page's listeners (GTK thread). Events sent while the page loads
    // wait for it.
    void send_event(const std::string& name, const Json& payload);

  private:
    void on_message(JSCValue* message, WebKitScriptMessageReply* reply);
    void on_load_changed(WebKitLoadEvent event);
    void run_script(const std::string& script);

    PageHandlers handlers_;
    WebKitWebContext* context_ = nullptr;
    WebKitWebView* view_ = nullptr;
    bool ready_ = false;
    std::vector<std::pair<std::string, std::string>> waiting_; // event name, script
    std::string last_status_; // the last "status" payload this load of the page got
};

} // namespace tarvik::gtk
