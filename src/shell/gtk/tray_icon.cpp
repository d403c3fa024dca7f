/*
 * Builds the tray menu from a list of entries, hangs it on an indicator and afterwards changes
 * single entries by their id. build comes first: it fills the map from id to menu item that
 * set_text and set_enabled look in, and keeps the folder that set_icon searches. A choice travels
 * from GTK's activate signal, through the id stored on the item, to the caller's callback. remove
 * undoes the build and also runs from the destructor, so it accepts members that are still null.
 */
#include "shell/gtk/tray_icon.hpp"

#include <libayatana-appindicator/app-indicator.h>

#include "base/text.hpp"

namespace tarvik::gtk {
namespace {

constexpr const char* kIndicatorId = "tarvik-dbserver";
constexpr const char* kIconName = "tarvik-128";

} // namespace

TrayIcon::~TrayIcon() {
    remove();
}

Status TrayIcon::build(const std::vector<TrayEntry>& entries,
                       const std::filesystem::path& icon_folder,
                       std::function<void(const std::string& id)> on_choice) {
    std::filesystem::path icon = icon_folder / (std::string(kIconName) + ".png");
    std::error_code ec;
    // Checked before a member changes, so a missing icon leaves the object as it was. The error
    // code form does not throw; a path that cannot be examined counts as missing.
    if (!std::filesystem::is_regular_file(icon, ec)) {
        return fail("the tray icon could not be made: " + path_text(icon) + " is missing");
    }
    on_choice_ = std::move(on_choice);
    icon_folder_ = icon_folder;

    menu_ = gtk_menu_new();
    if (menu_ == nullptr) {
        return fail("the tray menu could not be made");
    }
    // A new menu starts with a floating reference. Sinking it makes this object an owner, and
    // remove gives that reference back.
    g_object_ref_sink(menu_);
    GtkWidget* status_entry = nullptr;
    for (const auto& entry : entries) {
        GtkWidget* item = entry.separator ? gtk_separator_menu_item_new()
                                          : gtk_menu_item_new_with_label(entry.text.c_str());
        gtk_widget_set_sensitive(item, entry.separator ? FALSE : entry.enabled);
        // Separators and entries without an id are shown but stay out of the map: they cannot be
        // changed later, and choosing one reports nothing.
        if (!entry.separator && !entry.id.empty()) {
            items_[entry.id] = item;
            // The item owns this copy of the id and g_free releases it with the item, so a later
            // click does not depend on the entries list still existing.
            g_object_set_data_full(G_OBJECT(item), "tarvik-id", g_strdup(entry.id.c_str()), g_free);
            g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* item, gpointer self) {
                                 auto* tray = static_cast<TrayIcon*>(self);
                                 const char* id = static_cast<const char*>(
                                     g_object_get_data(G_OBJECT(item), "tarvik-id"));
                                 if (id != nullptr && tray->on_choice_) {
                                     tray->on_choice_(id);
                                 }
                             }),
                             this);
            if (entry.id == "show") {
                status_entry = item;
            }
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
    }
    gtk_widget_show_all(menu_);

    indicator_ = app_indicator_new_with_path(kIndicatorId, kIconName,
                                             APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                             path_text(icon_folder).c_str());
    if (indicator_ == nullptr) {
        return fail("the tray icon could not be made");
    }
    app_indicator_set_title(indicator_, "Tarvik DB Server");
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    if (status_entry != nullptr) {
        app_indicator_set_secondary_activate_target(indicator_, status_entry);
    }
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return {};
}

void TrayIcon::set_text(const std::string& id, const std::string& text) {
    auto it = items_.find(id);
    if (it == items_.end()) {
        return;
    }
    // The line is set on every status pass; an unchanged one costs the panel nothing.
    const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(it->second));
    if (label == nullptr || text != label) {
        gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), text.c_str());
    }
}

void TrayIcon::set_enabled(const std::string& id, bool enabled) {
    auto it = items_.find(id);
    if (it != items_.end() && (gtk_widget_get_sensitive(it->second) != FALSE) != enabled) {
        gtk_widget_set_sensitive(it->second, enabled ? TRUE : FALSE);
    }
}

bool TrayIcon::set_icon(const std::string& form) {
    // form_ is stored once the image file has been found, so a form whose image is missing is
    // looked up again on the next call, while a repeated good form ends here.
    if (indicator_ == nullptr || form == form_) {
        return false;
    }
    std::string name = "tarvik-" + form + "-128";
    std::error_code ec;
    if (!std::filesystem::is_regular_file(icon_folder_ / (name + ".png"), ec)) {
        return false;
    }
    form_ = form;
    app_indicator_set_icon_full(indicator_, name.c_str(), form.c_str());
    return true;
}

// Pointers are cleared after their release, so the destructor does nothing more after an explicit
// call.
void TrayIcon::remove() {
    if (indicator_ != nullptr) {
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
        g_object_unref(indicator_);
        indicator_ = nullptr;
    }
    if (menu_ != nullptr) {
        // Destroying the menu destroys its items too. The map holds plain pointers to them and is
        // emptied in the same step, so a later set_text finds no id and returns.
        gtk_widget_destroy(menu_);
        g_object_unref(menu_);
        menu_ = nullptr;
        items_.clear();
    }
}

} // namespace tarvik::gtk
