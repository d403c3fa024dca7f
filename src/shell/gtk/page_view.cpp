/*
 * Shows the control page in a WebKitGTK view and carries messages between its script and the
 * program. The constructor sets up the web context, the bridge and the signal handlers, then
 * load() asks for the start page, which serve_page_file answers from built-in files. A message
 * from the page goes through on_message to the handlers, and its answer returns through page_reply
 * on the GTK thread. Events go the other way as small scripts: send_event queues them until
 * on_load_changed sees the load finish, then runs them at once. The flag ready_, the queue and
 * last_status_ are plain members without a lock, so all of this belongs on the GTK thread.
 */
#include "shell/gtk/page_view.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/bridge/bridge_message.hpp"
#include "core/bridge/page_policy.hpp"
#include "shell/gtk/bridge_script.hpp"
#include "shell/gtk/first_paint.hpp"
#include "shell/gtk/gtk_thread.hpp"
#include "shell/gtk/page_files.hpp"
#include "shell/gtk/trace.hpp"
#include "shell/gtk/ui_gl_driver.hpp"

namespace tarvik::gtk {
namespace {

constexpr const char* kScheme = "tarvik";
constexpr const char* kPagePrefix = "tarvik://app/";
constexpr const char* kStartPage = "tarvik://app/index.html";
// Events kept while the page loads (they are at most one page load old); "status" comes
// every five seconds, so a page that never loads must not make this grow.
constexpr std::size_t kMaxWaitingEvents = 64;

void serve_page_file(WebKitURISchemeRequest* request, gpointer) {
    // tarvik://app/<file>; anything else, or a file the page does not have, is not found.
    std::string uri = webkit_uri_scheme_request_get_uri(request);
    std::string path = webkit_uri_scheme_request_get_path(request);
    const PageFile* file = nullptr;
    if (uri.rfind(kPagePrefix, 0) == 0 && path.size() > 1 && path[0] == '/') {
        file = find_page_file(std::string_view(path).substr(1));
    }
    if (file == nullptr) {
        GError* error =
            g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page file: %s", path.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The stream reads file->data in place, without a copy, and has no function to free it: the
    // bytes must stay valid for as long as WebKit reads.
    GInputStream* stream =
        g_memory_input_stream_new_from_data(file->data, static_cast<gssize>(file->size), nullptr);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(file->size));
    webkit_uri_scheme_response_set_content_type(response, file->mime);
    // The page's policy as a header too, which alone can forbid showing it in a frame.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The temporary string gives the policy a closing zero for the C call; libsoup copies the
    // value, so it may go at the end of the statement.
    soup_message_headers_append(headers, "Content-Security-Policy",
                                std::string(kPagePolicy).c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers); // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    // The request keeps what it needs of the response, and the response keeps the stream, so the
    // references made here are given up.
    g_object_unref(response);
    g_object_unref(stream);
}

// The caller owns the returned settings and gives up its reference once the view holds them.
WebKitSettings* lean_settings(bool automation) {
    WebKitSettings* s = webkit_settings_new();
    // Software drawing: no GL context, less memory and CPU for a page of text. WebDriver's
    // screenshots need the composited path, so a driven view keeps WebKit's default.
    if (!automation) {
        webkit_settings_set_hardware_acceleration_policy(s,
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    webkit_settings_set_enable_webgl(s, FALSE);
    webkit_settings_set_enable_webaudio(s, FALSE);
    webkit_settings_set_enable_media(s, FALSE);
    webkit_settings_set_enable_media_stream(s, FALSE);
    webkit_settings_set_enable_mediasource(s, FALSE);
    webkit_settings_set_enable_encrypted_media(s, FALSE);
    webkit_settings_set_enable_page_cache(s, FALSE);
    webkit_settings_set_enable_html5_local_storage(s, FALSE);
    webkit_settings_set_enable_html5_database(s, FALSE);
    webkit_settings_set_enable_smooth_scrolling(s, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(s, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(s, FALSE);
    webkit_settings_set_enable_site_specific_quirks(s, FALSE);
    webkit_settings_set_enable_developer_extras(s, FALSE);
    return s;
}

// Answers one message of the page; the answer is carried to the GTK thread and sent once.
CommandReply page_reply(JSCValue* message, WebKitScriptMessageReply* reply,
                        std::optional<std::uint64_t> id) {
    // The answer may come long after on_message has returned, so the context and the reply object
    // each get a reference of their own, given up once the answer is sent.
    JSCContext* context = static_cast<JSCContext*>(g_object_ref(jsc_value_get_context(message)));
    webkit_script_message_reply_ref(reply);
    // CommandReply can be copied, and every copy must share one flag. The exchange lets the first
    // call through and turns away later ones, even from two threads at once; a second pass would
    // give up the references twice.
    auto sent = std::make_shared<std::atomic<bool>>(false);
    return [context, reply, sent, id](Result<Json> result) {
        if (sent->exchange(true)) {
            return;
        }
        // The text is made on the caller's thread, while result is still at hand; the JavaScript
        // objects are touched only on the GTK thread.
        on_gtk_thread([context, reply, text = bridge_reply(id, result)] {
            JSCValue* value = jsc_value_new_string(context, text.c_str());
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    };
}

} // namespace

// The order matters: the scheme, the bridge script and the message handler are in place before the
// view is made, and the view's signals are connected before load() can start anything. The
// handlers get a bare pointer to this object and are not disconnected here, so the object must
// outlive the view's signals.
PageView::PageView(bool automation, PageHandlers handlers) : handlers_(std::move(handlers)) {
    context_ = webkit_web_context_new_ephemeral();
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(context_, kScheme, serve_page_file, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Injected at the start of the document, the bridge exists before the page's own scripts run;
    // frames inside the page do not get it.
    WebKitUserScript* script =
        webkit_user_script_new(bridge_script(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    // The signal is connected before the handler's name is registered, so no message can arrive
    // with nobody to take it. The part after "::" must equal the registered name. TRUE tells
    // WebKit that the reply is taken care of, which lets it come later.
    g_signal_connect(content, "script-message-with-reply-received::tarvik",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message,
                                    WebKitScriptMessageReply* reply, gpointer self) -> gboolean {
                         static_cast<PageView*>(self)->on_message(message, reply);
                         return TRUE;
                     }),
                     this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "tarvik",
                                                                           nullptr);

#ifdef TARVIK_AUTOMATION
    if (automation) {
        webkit_web_context_set_automation_allowed(context_, TRUE);
        g_signal_connect(
            context_, "automation-started",
            G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                WebKitApplicationInfo* info = webkit_application_info_new();
                webkit_application_info_set_name(info, "tarvik-dbserver");
                webkit_automation_session_set_application_info(session, info);
                webkit_application_info_unref(info);
                // A driver's request for a web view gets the one that exists already. view_ is
                // read when the request comes, since it is still null while this handler is
                // connected.
                g_signal_connect(session, "create-web-view",
                                 G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) {
                                     return static_cast<PageView*>(self)->view_;
                                 }),
                                 self);
            }),
            this);
    }
#else
    // Without automation support in the build the argument counts for nothing: the view gets
    // software drawing and is not marked as driven.
    automation = false;
#endif
    WebKitSettings* settings = lean_settings(automation);

    // The context, the content manager and the automation mark can be given only while the view is
    // constructed, hence g_object_new with properties instead of setters afterwards.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "settings",
                                         settings, "user-content-manager", content,
                                         "is-controlled-by-automation", automation, nullptr));
    // The web process, started for the first load, needs the GL driver this process left out.
    show_gl_driver_to_web_processes();
    g_object_ref_sink(view_); // kept for the life of the process, also after the window
    g_object_unref(settings);
    g_object_unref(content);

    // Only the built-in page: no other address, no new windows, no context menu.
    g_signal_connect(view_, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer) -> gboolean {
                         // FALSE leaves the decision to WebKit. This return must stay ahead of the
                         // cast below, which fits navigation and new-window decisions but not a
                         // response decision.
                         if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
                             return FALSE;
                         }
                         auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
                         WebKitNavigationAction* action =
                             webkit_navigation_policy_decision_get_navigation_action(navigation);
                         const char* uri = webkit_uri_request_get_uri(
                             webkit_navigation_action_get_request(action));
                         bool ours = uri != nullptr && std::string(uri).rfind(kPagePrefix, 0) == 0;
                         // A new window is refused even for the page's own address; any other
                         // navigation passes only when its address begins with the page prefix.
                         // TRUE says that the decision has been made here.
                         if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !ours) {
                             webkit_policy_decision_ignore(decision);
                             return TRUE;
                         }
                         return FALSE;
                     }),
                     nullptr);
    g_signal_connect(view_, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                    WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                     nullptr);
    g_signal_connect(view_, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                         static_cast<PageView*>(self)->on_load_changed(event);
                     }),
                     this);
    // When the web process ends, the start page is loaded afresh. That load passes through
    // on_load_changed like the first one, so events wait again until it has finished.
    g_signal_connect(view_, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason,
                                    gpointer) { webkit_web_view_load_uri(view, kStartPage); }),
                     nullptr);
    g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                         auto* page = static_cast<PageView*>(self);
                         if (page->handlers_.close) {
                             page->handlers_.close();
                         }
                     }),
                     this);
}

void PageView::load() {
    webkit_web_view_load_uri(view_, kStartPage);
}

// The script tests for the receiving function first, so a page that has not defined it ignores the
// event instead of raising an error.
void PageView::send_event(const std::string& name, const Json& payload) {
    std::string script =
        "window.__tarvikReceive && window.__tarvikReceive(" + bridge_event(name, payload) + ");";
    if (!ready_) {
        // The oldest event gives way: with 64 waiting, the first is dropped and the new one
        // becomes the 64th, so the page still gets the latest state.
        if (waiting_.size() >= kMaxWaitingEvents) {
            waiting_.erase(waiting_.begin());
        }
        waiting_.emplace_back(name, std::move(script));
        return;
    }
    // "status" comes every five seconds and mostly says what the page already shows: the
    // same status twice in a row is not sent again, which spares both processes the work,
    // unless the page has asked for anything in between (see on_message).
    if (name == "status") {
        // Only a status sent directly is remembered here, not one that waited in the queue, so the
        // first status after a load is sent in any case.
        std::string text = payload.dump();
        if (text == last_status_) {
            trace("unchanged " + name);
            return;
        }
        last_status_ = std::move(text);
    }
    trace("deliver " + name);
    run_script(script);
}

// Nobody waits for the result: with no callback, an error in the script is not reported back.
// Scripts run in the order in which they are handed over.
void PageView::run_script(const std::string& script) {
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
}

void PageView::on_load_changed(WebKitLoadEvent event) {
    // A new load forgets what the old page knew: events queue up again, and the remembered status
    // no longer holds back an equal one.
    if (event == WEBKIT_LOAD_STARTED) {
        ready_ = false;
        last_status_.clear();
        return;
    }
    if (event != WEBKIT_LOAD_FINISHED) {
        return;
    }
    ready_ = true;
    trace("page-loaded");
    std::vector<std::pair<std::string, std::string>> waiting;
    // The swap empties the member before anything is run, so each queued event is handed over
    // once, in the order it came, and a later load starts with an empty queue.
    waiting.swap(waiting_);
    for (const auto& [name, script] : waiting) {
        trace("deliver queued " + name);
        run_script(script);
    }
    // Only a traced run asks for the first paint. The script's result comes back asynchronously,
    // so this adds no wait to the load.
    if (tracing()) {
        webkit_web_view_call_async_javascript_function(
            view_, first_paint_script(), -1, nullptr, nullptr, nullptr, nullptr,
            [](GObject* view, GAsyncResult* result, gpointer) {
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                    WEBKIT_WEB_VIEW(view), result, &error);
                // A null value means that the call failed and error is set; otherwise the value
                // and its text both belong to this callback and are released below.
                if (value == nullptr) {
                    trace(std::string("first-paint-error ") + error->message);
                    g_error_free(error);
                    return;
                }
                char* text = jsc_value_to_string(value);
                trace(std::string("first-paint ") + text);
                g_free(text);
                g_object_unref(value);
            },
            nullptr);
    }
}

void PageView::on_message(JSCValue* message, WebKitScriptMessageReply* reply) {
    // Whatever the page asks, it may paint from the answer: the next status goes to it even
    // when it equals the last one sent.
    last_status_.clear();
    char* text = jsc_value_to_string(message);
    // A message that gives no text is parsed as an empty one, so the parser judges it like any
    // other input.
    BridgeRequest request = parse_bridge_request(text != nullptr ? text : "");
    g_free(text);
    // The answer is prepared before the request is checked, so that a malformed message also gets
    // a reply, with whatever id could be read from it.
    CommandReply answer = page_reply(message, reply, request.id);
    if (!request.ok()) {
        answer(fail(request.error));
        return;
    }
    if (request.pick_folder) {
        // Closing the picker without a choice is not an error: the page gets a successful reply
        // holding a default Json instead of a path.
        handlers_.pick_folder([answer](std::optional<std::string> folder) {
            answer(folder ? Json(*folder) : Json());
        });
        return;
    }
    trace("command " + request.command);
    handlers_.command(request.command, request.args, answer);
}

} // namespace tarvik::gtk
