/*
 * Shows a modal folder chooser without blocking and passes the result to a callback later, from
 * the dialog's response signal.
 */
#include "shell/gtk/folder_picker.hpp"

namespace tarvik::gtk {

void pick_folder(GtkWindow* parent, std::function<void(std::optional<std::string>)> done) {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        "Choose a folder", parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Choose", "_Cancel");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(dialog), TRUE);
    // Open in the home folder rather than the list of recent files, which holds no folders.
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), g_get_home_dir());
    // The callback moves to the heap because this function returns before the user answers. The
    // response handler deletes it after the call and then drops the dialog's reference, so both
    // last for exactly one response.
    auto* pending = new std::function<void(std::optional<std::string>)>(std::move(done));
    g_signal_connect(
        dialog, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
            auto* done = static_cast<std::function<void(std::optional<std::string>)>*>(data);
            // Stays empty on any response but accept, and also when the chosen folder has no local
            // path.
            std::optional<std::string> folder;
            if (response == GTK_RESPONSE_ACCEPT) {
                if (char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                    folder = path;
                    g_free(path);
                }
            }
            (*done)(folder);
            delete done;
            g_object_unref(dialog);
        }),
        pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

} // namespace tarvik::gtk
