#include "shell/gtk/ui_gl_driver.hpp"

#include <glib.h>

namespace tarvik::gtk {
namespace {

constexpr const char* kVendorFiles = "__EGL_VENDOR_LIBRARY_FILENAMES";
bool hidden = false;

} // namespace

void hide_gl_driver_from_window() {
    if (g_getenv(kVendorFiles) != nullptr) {
        return;
    }
    // An empty list of vendor files: libglvnd reads none, so no display can be made.
    hidden = g_setenv(kVendorFiles, "", FALSE);
}

void show_gl_driver_to_web_processes() {
    if (!hidden) {
        return;
    }
    hidden = false;
    // Other threads run by now. glibc removes a variable by moving the entries after it down
    // in place, never freeing the array; this one was the last set before any thread
    // started, so no other entry moves under a thread that reads the environment.
    g_unsetenv(kVendorFiles);
}

} // namespace tarvik::gtk
