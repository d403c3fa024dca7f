// The tray icon: an Ayatana AppIndicator (StatusNotifierItem) with the program's menu.
// AppIndicator reports no clicks on the icon itself; the nearest thing, a middle click, is
// tied to the "Status" entry.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "base/result.hpp"
#include "core/program/shell.hpp"

typedef struct _AppIndicator AppIndicator;

namespace tarvik::gtk {

class TrayIcon {
  public:
    TrayIcon() = default;
    ~TrayIcon();
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;

    // GTK thread. The icon is icon_folder/tarvik-128.png.
    Status build(const std::vector<TrayEntry>& entries, const std::filesystem::path& icon_folder,
                 std::function<void(const std::string& id)> on_choice);
    // GTK thread; an unknown id is ignored.
    void set_text(const std::string& id, const std::string& text);
    // GTK thread; an unknown id is ignored.
    void set_enabled(const std::string& id, bool enabled);
    // GTK thread. The image for the form ("running", "stopped", "problem"), which is
    // icon_folder/tarvik-FORM-128.png; true when the image changed.
    bool set_icon(const std::string& form);
    // Takes the icon off the panel (GTK thread).
    void remove();

  private:
    AppIndicator* indicator_ = nullptr;
    GtkWidget* menu_ = nullptr;
    std::map<std::string, GtkWidget*> items_;
    std::function<void(const std::string&)> on_choice_;
    std::filesystem::path icon_folder_;
    std::string form_;
};

} // namespace tarvik::gtk
