// A bare WebKitGTK window for the window benchmark's reference line: one web view with the
// program's own drawing and cache choices (software drawing, document-viewer cache, no data
// kept) showing one short paragraph. What it costs is the least any window built on this web
// view can cost on the machine at hand. When its page has loaded it prints its first paint as
// the program's automation builds do: "first-paint {"card": ms, "fcp": ms}" (milliseconds
// since the epoch, after two animation frames).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <stdio.h>

static const char kFirstPaint[] =
    "await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));"
    "const entry = performance.getEntriesByName('first-contentful-paint')[0];"
    "return JSON.stringify({ card: performance.timeOrigin + performance.now(),"
    "  fcp: entry ? performance.timeOrigin + entry.startTime : null });";

static void painted(GObject* view, GAsyncResult* result, gpointer data) {
    (void)data;
    JSCValue* value =
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, NULL);
    if (value != NULL) {
        char* text = jsc_value_to_string(value);
        printf("first-paint %s\n", text);
        fflush(stdout);
        g_free(text);
        g_object_unref(value);
    }
}

static void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    (void)data;
    if (event == WEBKIT_LOAD_FINISHED) {
        webkit_web_view_call_async_javascript_function(view, kFirstPaint, -1, NULL, NULL, NULL,
                                                       NULL, painted, NULL);
    }
}

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    GtkWidget* view = GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, NULL));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "bare web view");
    gtk_window_set_default_size(GTK_WINDOW(window), 900, 700);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), NULL);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<p>Server: Running</p>", NULL);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
