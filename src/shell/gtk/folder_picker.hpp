// The native dialog that chooses one folder for the page.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <gtk/gtk.h>

namespace tarvik::gtk {

// Opens the dialog over parent (GTK thread) and returns at once; done gets the chosen
// folder's path, or nothing when the dialog was cancelled.
void pick_folder(GtkWindow* parent, std::function<void(std::optional<std::string>)> done);

} // namespace tarvik::gtk
