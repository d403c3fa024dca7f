#include "shell/gtk/gtk_shell.hpp"

#include <csignal>
#include <cstdio>
#include <glib-unix.h>

#include "base/text.hpp"
#include "platform/platform.hpp"
#include "shell/gtk/folder_picker.hpp"
#include "shell/gtk/gtk_thread.hpp"
#include "shell/gtk/library_prefetch.hpp"
#include "shell/gtk/trace.hpp"

namespace tarvik::gtk {
namespace {

constexpr const char* kApplicationId = "com.tarvik.dbserver";
constexpr const char* kTitle = "Tarvik DB Server";
constexpr int kWidth = 720;
constexpr int kHeight = 640;

GList* window_icons(const std::filesystem::path& folder) {
    GList* icons = nullptr;
    for (const char* name : {"tarvik-32.png", "tarvik-128.png", "tarvik-256.png"}) {
        std::string file = path_text(folder / name);
        if (GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(file.c_str(), nullptr)) {
            icons = g_list_append(icons, pixbuf);
        }
    }
    return icons;
}

} // namespace

GtkShell::GtkShell(Program& program, std::vector<std::string> args, bool automation)
    : program_(program), args_(std::move(args)), automation_(automation) {
    if (auto exe = platform::executable_path()) {
        exe_folder_ = exe->parent_path();
    }
}

int GtkShell::run(const char* program_name) {
    // A plain GApplication, not a GtkApplication: this one only decides which start is the
    // first. GtkApplication would also look for a session manager and, failing that, set up
    // the desktop portal's inhibit interface, which starts the portal and its helpers through
    // D-Bus (seconds on a fresh session) before the window can show. The program inhibits
    // nothing and has no session to save.
    app_ = g_application_new(kApplicationId, G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(app_, "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                         static_cast<GtkShell*>(self)->activate();
                     }),
                     this);

    // With a session bus, GApplication decides: a later start only activates the first.
    GError* error = nullptr;
    if (!g_application_register(app_, nullptr, &error)) {
        std::fprintf(stderr, "tarvik-dbserver: %s\n", error->message);
        g_error_free(error);
        return 1;
    }
    // The arguments stay with the program: GApplication sees only the name, so it neither
    // refuses nor forwards switches such as --tray.
    char* argv[] = {const_cast<char*>(program_name), nullptr};
    if (g_application_get_is_remote(app_)) {
        trace("handover-dbus");
        (void)g_application_run(app_, 1, argv);
        return 0;
    }
    // Without a bus every start would be the first: the lock file decides as well, and it
    // also stops a start without a bus next to one with a bus.
    if (!guard_.acquire()) {
        trace("handover-socket");
        guard_.hand_over();
        return 0;
    }
    // A first start that shows the window loads the web engine's processes within the
    // second; their libraries are read meanwhile (a start in the tray does it when the window
    // first opens). A later start only hands over, so it reads nothing.
    if (!starts_in_tray(args_)) {
        prefetch_loaded_libraries();
    }
    // Only the first start needs the display.
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "tarvik-dbserver: cannot open the display\n");
        return 1;
    }
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        g_unix_signal_add(
            signal,
            +[](gpointer self) -> gboolean {
                static_cast<GtkShell*>(self)->quit_now(0);
                return G_SOURCE_CONTINUE;
            },
            this);
    }
    int status = g_application_run(app_, 1, argv);
    return quitting_ ? exit_code_ : status;
}

void GtkShell::activate() {
    if (started_) {
        trace("second-instance");
        program_.second_instance();
        return;
    }
    started_ = true;
    trace("activate");
    g_application_hold(app_);
    guard_.listen([this] {
        trace("second-instance");
        program_.second_instance();
    });
    create_window();
    // The page (and with it WebKit's web process) is made when the window is first shown,
    // so a program that lives in the tray costs no browser. A start that will show the
    // window, or a driven one, loads the page at once, while the set-up hook runs.
    if (automation_ || !starts_in_tray(args_)) {
        create_page();
    }
    Status setup = program_.setup(*this, args_, exe_folder_);
    if (!setup) {
        std::fprintf(stderr, "tarvik-dbserver: %s\n", setup.error().c_str());
        quit_now(1);
        return;
    }
    trace("setup-done");
}

void GtkShell::create_window() {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), kTitle);
    gtk_window_set_default_size(GTK_WINDOW(window_), kWidth, kHeight);
    gtk_window_set_resizable(GTK_WINDOW(window_), TRUE);
    gtk_window_set_role(GTK_WINDOW(window_), "main");
    if (exe_folder_) {
        GList* icons = window_icons(*exe_folder_ / "icons");
        gtk_window_set_icon_list(GTK_WINDOW(window_), icons);
        g_list_free_full(icons, g_object_unref);
    }
    // Closing the window ends the program.
    g_signal_connect(window_, "delete-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                         static_cast<GtkShell*>(self)->quit_now(0);
                         return TRUE;
                     }),
                     this);
    // A window destroyed from outside (its X window gone) ends the program the same way.
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                         auto* shell = static_cast<GtkShell*>(self);
                         shell->window_ = nullptr;
                         shell->quit_now(0);
                     }),
                     this);
}

void GtkShell::create_page() {
    if (page_ || window_ == nullptr) {
        return;
    }
    PageHandlers handlers;
    handlers.command = [this](const std::string& name, const Json& args, CommandReply reply) {
        program_.command(name, args, std::move(reply));
    };
    handlers.pick_folder = [this](std::function<void(std::optional<std::string>)> done) {
        pick_folder(window_ != nullptr ? GTK_WINDOW(window_) : nullptr, std::move(done));
    };
    handlers.close = [this] { quit_now(0); };
    page_ = std::make_unique<PageView>(automation_, std::move(handlers));
    gtk_container_add(GTK_CONTAINER(window_), page_->widget());
    gtk_widget_show(page_->widget());
    page_->load();
}

void GtkShell::show_main_window() {
    on_gtk_thread([this] {
        if (window_ == nullptr) {
            return;
        }
        trace("show-window");
        if (!page_) {
            prefetch_loaded_libraries();
        }
        create_page();
        gtk_widget_show(window_);
        gtk_window_deiconify(GTK_WINDOW(window_));
        gtk_window_present(GTK_WINDOW(window_));
    });
}

void GtkShell::emit(const std::string& event, const Json& payload) {
    trace("emit " + event);
    on_gtk_thread([this, event, payload] {
        if (quitting_) {
            return;
        }
        // Without a page (a start in the tray whose window has not been shown yet) nobody
        // listens, and the news would be stale by the time one does: it is dropped. The page
        // loads its state with its first refresh.
        if (!page_) {
            trace("drop " + event);
            return;
        }
        page_->send_event(event, payload);
    });
}

void GtkShell::open_folder(const std::filesystem::path& folder) {
    on_gtk_thread([folder] {
        char* uri = g_filename_to_uri(path_text(folder).c_str(), nullptr, nullptr);
        if (uri == nullptr) {
            return;
        }
        trace(std::string("open-folder ") + uri);
        (void)g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
        g_free(uri);
    });
}

Status GtkShell::build_tray(const std::vector<TrayEntry>& entries,
                            std::function<void(const std::string& id)> on_choice,
                            std::function<void()> /*on_activate*/) {
    // AppIndicator gives no click on the icon; a middle click chooses "Status" instead,
    // which does what a left click would.
    if (!exe_folder_) {
        return fail("the tray icon could not be made: the program's folder is unknown");
    }
    return tray_.build(entries, *exe_folder_ / "icons", std::move(on_choice));
}

void GtkShell::set_tray_text(const std::string& id, const std::string& text) {
    on_gtk_thread([this, id, text] {
        trace("tray-text " + text);
        tray_.set_text(id, text);
    });
}

void GtkShell::set_tray_enabled(const std::string& id, bool enabled) {
    on_gtk_thread([this, id, enabled] { tray_.set_enabled(id, enabled); });
}

void GtkShell::set_tray_icon(const std::string& form) {
    on_gtk_thread([this, form] {
        if (tray_.set_icon(form)) {
            trace("tray-icon " + form);
        }
    });
}

void GtkShell::notify(const std::string& title, const std::string& body, bool problem) {
    on_gtk_thread([this, title, body, problem] {
        // The desktop's notification service on the session bus; without a bus or a service
        // the notice is dropped (the card and the tray still show the problem).
        GDBusConnection* bus = app_ != nullptr ? g_application_get_dbus_connection(app_) : nullptr;
        if (bus == nullptr) {
            trace("notify-dropped " + title);
            return;
        }
        std::string icon;
        if (exe_folder_) {
            icon = path_text(*exe_folder_ / "icons" /
                             (problem ? "tarvik-problem-128.png" : "tarvik-running-128.png"));
        }
        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(problem ? 2 : 1));
        g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                              g_variant_new_string("tarvik-dbserver"));
        const gchar* no_actions[] = {nullptr};
        trace("notify " + title);
        g_dbus_connection_call(
            bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
            "org.freedesktop.Notifications", "Notify",
            g_variant_new("(susss^asa{sv}i)", kTitle, 0u, icon.c_str(), title.c_str(), body.c_str(),
                          no_actions, &hints, -1),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer) {
                GError* error = nullptr;
                GVariant* answer =
                    g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                if (answer != nullptr) {
                    g_variant_unref(answer);
                } else {
                    trace(std::string("notify-failed ") + error->message);
                    g_error_free(error);
                }
            },
            nullptr);
    });
}

void GtkShell::quit(int code) {
    on_gtk_thread([this, code] { quit_now(code); });
}

void GtkShell::quit_now(int code) {
    if (quitting_) {
        return;
    }
    quitting_ = true;
    exit_code_ = code;
    trace("quit " + std::to_string(code));
    tray_.remove();
    if (window_ != nullptr) {
        GtkWidget* window = window_;
        window_ = nullptr;
        gtk_widget_destroy(window);
    }
    g_application_quit(app_);
}

} // namespace tarvik::gtk
