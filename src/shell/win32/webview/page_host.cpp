/*
 * Hosts the control page in a WebView2 control and carries messages between it and the program.
 * Creation is a chain of callbacks: start asks for an environment, on_environment for a
 * controller, and on_controller registers the handlers and navigates. The page's files come from
 * the executable's resources through on_resource, not from a network. Requests enter through
 * on_message, and their replies are posted back to the window's thread before they reach the page.
 * Callbacks that may outlast the host share the alive_ flag and test it before they touch the
 * host.
 */
#include "shell/win32/webview/page_host.hpp"

#include <objbase.h>
#include <shlobj.h>

#include <atomic>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "base/text.hpp"
#include "core/bridge/bridge_message.hpp"
#include "core/bridge/page_policy.hpp"
#include "shell/win32/webview/bridge_script.hpp"
#include "shell/win32/webview/com_handler.hpp"
#include "shell/win32/webview/page_resources.hpp"

namespace tarvik::win32 {
namespace {

using Microsoft::WRL::ComPtr;

std::wstring wide(std::string_view text) {
    return path_from_text(text).native();
}

std::string narrow(const wchar_t* text) {
    if (text == nullptr) {
        return {};
    }
    std::wstring_view w(text);
    // wchar_t is 16 bits wide on Windows, so the cast reads the same UTF-16 units. Text that
    // cannot be converted gives an empty string, as null does.
    return utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size()))
        .value_or(std::string());
}

// Takes a string the SDK allocated with CoTaskMemAlloc.
std::wstring take(LPWSTR text) {
    std::wstring out = text != nullptr ? text : L"";
    CoTaskMemFree(text);
    return out;
}

bool ours(std::wstring_view uri) {
    // The array's size includes its terminator, which must not take part in the comparison. An
    // address shorter than the origin compares unequal.
    constexpr std::wstring_view origin(kPageOrigin, std::size(kPageOrigin) - 1);
    return uri.substr(0, origin.size()) == origin;
}

} // namespace

std::filesystem::path webview_user_data_folder() {
    PWSTR local = nullptr;
    std::filesystem::path folder;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &local))) {
        folder = std::filesystem::path(local) / L"Tarvik" / L"WebView2";
    }
    // Freed on failure too; null is allowed. The folder then stays empty, which start passes on as
    // null so that WebView2 picks its own default.
    CoTaskMemFree(local);
    return folder;
}

// The failed, post and command handlers are called without a test, so they must be set. shown and
// pick_folder may be empty.
PageHost::PageHost(HWND parent, HMODULE resources, WebView2Api api, std::filesystem::path user_data,
                   PageHostHandlers handlers)
    : parent_(parent), resources_(resources), api_(api), user_data_(std::move(user_data)),
      handlers_(std::move(handlers)) {}

PageHost::~PageHost() {
    *alive_ = false;
    // The flag is cleared first, so a completion or queued call that arrives from here on returns
    // without using the host.
    if (controller_) {
        controller_->Close();
    }
}

void PageHost::start() {
    LPWSTR version = nullptr;
    HRESULT found = api_.browser_version(nullptr, &version);
    // An empty version counts as no runtime as well. The order matters: take runs only when the
    // call succeeded.
    if (FAILED(found) || take(version).empty()) {
        handlers_.failed(no_runtime_text());
        return;
    }
    std::error_code ec;
    std::filesystem::create_directories(user_data_, ec);
    // The closure holds the flag by shared pointer, so it can still be read after the host is
    // gone; a member read through `this` could not.
    auto alive = alive_;
    ComPtr<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> done;
    // make_handler returns an object that already has one reference. Attach takes it over without
    // adding another, which would leak the handler.
    done.Attach(make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
        [this, alive](HRESULT result, ICoreWebView2Environment* environment) {
            return *alive ? on_environment(result, environment) : S_OK;
        }));
    HRESULT started = api_.create_environment(
        nullptr, user_data_.empty() ? nullptr : user_data_.c_str(), nullptr, done.Get());
    if (FAILED(started)) {
        handlers_.failed(page_failed_text(started));
    }
}

HRESULT PageHost::on_environment(HRESULT result, ICoreWebView2Environment* environment) {
    if (FAILED(result) || environment == nullptr) {
        // A success code without an object becomes E_FAIL, so the notice shows a failure code.
        stop(page_failed_text(FAILED(result) ? result : E_FAIL));
        return S_OK;
    }
    environment_ = environment;
    auto alive = alive_;
    ComPtr<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> done;
    done.Attach(make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
        [this, alive](HRESULT result, ICoreWebView2Controller* controller) {
            return *alive ? on_controller(result, controller) : S_OK;
        }));
    HRESULT started = environment_->CreateCoreWebView2Controller(parent_, done.Get());
    if (FAILED(started)) {
        stop(page_failed_text(started));
    }
    // S_OK even after a failure, because stop has already reported it.
    return S_OK;
}

HRESULT PageHost::on_controller(HRESULT result, ICoreWebView2Controller* controller) {
    ComPtr<ICoreWebView2> webview;
    if (SUCCEEDED(result) && controller != nullptr) {
        result = controller->get_CoreWebView2(&webview);
    }
    if (FAILED(result) || !webview) {
        stop(page_failed_text(FAILED(result) ? result : E_FAIL));
        return S_OK;
    }
    // Stored once both objects are there. The other methods test these pointers and do nothing
    // until then.
    controller_ = controller;
    webview_ = webview;

    // A page of our own: no context menu, developer tools, status bar or zoom.
    ComPtr<ICoreWebView2Settings> settings;
    if (SUCCEEDED(webview_->get_Settings(&settings)) && settings) {
        settings->put_AreDefaultContextMenusEnabled(FALSE);
        settings->put_AreDevToolsEnabled(FALSE);
        settings->put_IsStatusBarEnabled(FALSE);
        settings->put_IsZoomControlEnabled(FALSE);
        settings->put_IsWebMessageEnabled(TRUE);
        settings->put_IsScriptEnabled(TRUE);
    }
    // The bridge before the first navigation, so the page's own script finds it.
    webview_->AddScriptToExecuteOnDocumentCreated(webview_bridge_script(), nullptr);

    // One token serves all the registrations below, each overwriting the last. They are not
    // removed one by one, so the values are not needed again.
    EventRegistrationToken token{};
    ComPtr<ICoreWebView2WebMessageReceivedEventHandler> on_message;
    on_message.Attach(make_handler<ICoreWebView2WebMessageReceivedEventHandler>(
        [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
            this->on_message(args);
            return S_OK;
        }));
    webview_->add_WebMessageReceived(on_message.Get(), &token);

    // Only the page's own address: anything else (a link, a script, a typed address) stops.
    ComPtr<ICoreWebView2NavigationStartingEventHandler> on_starting;
    on_starting.Attach(make_handler<ICoreWebView2NavigationStartingEventHandler>(
        [this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
            LPWSTR uri = nullptr;
            args->get_Uri(&uri);
            if (!ours(take(uri))) {
                args->put_Cancel(TRUE);
                return S_OK;
            }
            // From here until the navigation completes, send_event drops its events, since the old
            // page is going and the new one has no listeners yet.
            loaded_ = false;
            return S_OK;
        }));
    webview_->add_NavigationStarting(on_starting.Get(), &token);

    ComPtr<ICoreWebView2NavigationCompletedEventHandler> on_completed;
    on_completed.Attach(make_handler<ICoreWebView2NavigationCompletedEventHandler>(
        [this](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) {
            BOOL success = FALSE;
            args->get_IsSuccess(&success);
            loaded_ = success != FALSE;
            return S_OK;
        }));
    webview_->add_NavigationCompleted(on_completed.Get(), &token);

    ComPtr<ICoreWebView2NewWindowRequestedEventHandler> on_new_window;
    on_new_window.Attach(make_handler<ICoreWebView2NewWindowRequestedEventHandler>(
        [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
            args->put_Handled(TRUE); // no new windows
            return S_OK;
        }));
    webview_->add_NewWindowRequested(on_new_window.Get(), &token);

    ComPtr<ICoreWebView2WebResourceRequestedEventHandler> on_resource;
    on_resource.Attach(make_handler<ICoreWebView2WebResourceRequestedEventHandler>(
        [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
            this->on_resource(args);
            return S_OK;
        }));
    // WebResourceRequested is raised for addresses that match a filter. Without this one the
    // page's files would be looked up on the network, where the reserved .invalid domain does not
    // resolve.
    webview_->AddWebResourceRequestedFilter(L"https://tarvik.invalid/*",
                                            COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
    webview_->add_WebResourceRequested(on_resource.Get(), &token);

    // A crashed page loads again; a lost browser process ends the page.
    ComPtr<ICoreWebView2ProcessFailedEventHandler> on_failed;
    on_failed.Attach(make_handler<ICoreWebView2ProcessFailedEventHandler>(
        [this](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
            COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
            args->get_ProcessFailedKind(&kind);
            auto alive = alive_;
            if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
                // stop closes the controller, so it is queued to run outside the web view's own
                // event. The host may be gone by then, hence the flag.
                handlers_.post([this, alive] {
                    if (*alive) {
                        stop(page_failed_text(E_FAIL));
                    }
                });
            } else if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED ||
                       kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE) {
                loaded_ = false;
                webview_->Navigate(kStartPage);
            }
            return S_OK;
        }));
    webview_->add_ProcessFailed(on_failed.Get(), &token);

    // Sized before it becomes visible, so it does not appear with the wrong bounds. The navigation
    // comes last because the start page already needs the bridge script, the message handler and
    // the resource handler.
    fit();
    controller_->put_IsVisible(TRUE);
    if (handlers_.shown) {
        handlers_.shown();
    }
    webview_->Navigate(kStartPage);
    return S_OK;
}

void PageHost::fit() {
    if (!controller_) {
        return;
    }
    RECT client{};
    // A client rectangle starts at 0,0, so the page fills the whole parent window. Call this after
    // the parent changes size.
    GetClientRect(parent_, &client);
    controller_->put_Bounds(client);
}

void PageHost::moved() {
    if (controller_) {
        // The web view does not notice by itself that the parent window moved, and would place its
        // popups, such as drop-down lists, at the old position.
        controller_->NotifyParentWindowPositionChanged();
    }
}

void PageHost::focus() {
    if (controller_) {
        controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
    }
}

void PageHost::send_event(const std::string& name, const Json& payload) {
    // Replies go through post_json, which does not test loaded_: a page may make calls while it is
    // still loading and must get its answers.
    if (!loaded_ || !webview_) {
        return; // no page listens yet
    }
    webview_->PostWebMessageAsJson(wide(bridge_event(name, payload)).c_str());
}

void PageHost::on_message(ICoreWebView2WebMessageReceivedEventArgs* args) {
    // Only the page's own frame may speak to the program.
    LPWSTR source = nullptr;
    args->get_Source(&source);
    if (!ours(take(source))) {
        return;
    }
    LPWSTR json = nullptr;
    std::string text;
    if (SUCCEEDED(args->get_WebMessageAsJson(&json)) && json != nullptr) {
        text = narrow(json);
    }
    CoTaskMemFree(json);
    BridgeRequest request = parse_bridge_request(text);
    if (!request.ok()) {
        answer(request.id, fail(request.error));
        return;
    }
    std::optional<std::uint64_t> id = request.id;
    if (request.pick_folder) {
        // The dialog runs its own message loop: not inside the web view's event.
        auto alive = alive_;
        handlers_.post([this, alive, id] {
            if (!*alive) {
                return;
            }
            auto folder = handlers_.pick_folder ? handlers_.pick_folder() : std::nullopt;
            // A cancelled dialog is a successful reply with a default Json, so the page's promise
            // resolves instead of rejecting.
            answer(id, folder ? Json(*folder) : Json());
        });
        return;
    }
    auto alive = alive_;
    // The reply may come from another thread after the host is destroyed. This copy of the post
    // handler still works then, where handlers_ would be gone; the host is touched only in the
    // queued call, after the flag test.
    auto post = handlers_.post;
    auto sent = std::make_shared<std::atomic<bool>>(false);
    handlers_.command(request.command, request.args,
                      [this, alive, post, sent, id](Result<Json> result) {
                          // exchange returns the old value: the first reply gets false and goes
                          // on, a second gets true and is dropped, even when two threads reply at
                          // once.
                          if (sent->exchange(true)) {
                              return;
                          }
                          post([this, alive, text = bridge_reply(id, result)] {
                              if (*alive) {
                                  post_json(text);
                              }
                          });
                      });
}

void PageHost::answer(std::optional<std::uint64_t> id, const Result<Json>& result) {
    auto alive = alive_;
    // Queued even when already on the window's thread, so the reply leaves after the current web
    // view event has returned. Its text is built now, while the result still exists.
    handlers_.post([this, alive, text = bridge_reply(id, result)] {
        if (*alive) {
            post_json(text);
        }
    });
}

void PageHost::post_json(const std::string& text) {
    // After stop the host still counts as alive but has no web view, so replies that arrive late
    // are dropped here.
    if (webview_) {
        webview_->PostWebMessageAsJson(wide(text).c_str());
    }
}

void PageHost::on_resource(ICoreWebView2WebResourceRequestedEventArgs* args) {
    ComPtr<ICoreWebView2WebResourceRequest> request;
    LPWSTR uri = nullptr;
    if (FAILED(args->get_Request(&request)) || !request || FAILED(request->get_Uri(&uri))) {
        return;
    }
    std::wstring address = take(uri);
    if (!ours(address) || !environment_) {
        return;
    }
    std::wstring path = address.substr(std::size(kPageOrigin) - 1);
    // Query and fragment do not take part in the lookup: `app.js?v=2#top` becomes `app.js`.
    // Without either, find_first_of gives npos and the whole path stays.
    path = path.substr(0, path.find_first_of(L"?#"));
    PageResource file = find_page_resource(resources_, narrow(path.c_str()));
    ComPtr<ICoreWebView2WebResourceResponse> response;
    if (file.data == nullptr) {
        environment_->CreateWebResourceResponse(nullptr, 404, L"Not Found", L"", &response);
    } else {
        ComPtr<IStream> stream;
        // TRUE makes the stream own its memory and free it with the last reference, which the
        // response may hold after this method returns.
        if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, &stream))) {
            return;
        }
        ULONG written = 0;
        stream->Write(file.data, static_cast<ULONG>(file.size), &written);
        LARGE_INTEGER start{};
        // Writing left the position at the end, and the response is read from the current
        // position, so without the rewind the body would be empty.
        stream->Seek(start, STREAM_SEEK_SET, nullptr);
        // nosniff makes the browser keep to the given type, and no-store keeps it from holding a
        // copy that outlasts a change of the built-in files.
        std::wstring headers = std::wstring(L"Content-Type: ") + file.mime +
                               L"\r\nX-Content-Type-Options: nosniff\r\nCache-Control: no-store" +
                               L"\r\nContent-Security-Policy: " + wide(std::string(kPagePolicy));
        environment_->CreateWebResourceResponse(stream.Get(), 200, L"OK", headers.c_str(),
                                                &response);
    }
    if (response) {
        args->put_Response(response.Get());
    }
}

void PageHost::stop(const std::wstring& text) {
    loaded_ = false;
    // The controller is closed before its references go, then the pointers are cleared so that
    // later calls do nothing. The failed handler runs last and finds the host already emptied;
    // start may not have got as far as a controller, hence the test.
    if (controller_) {
        controller_->Close();
    }
    controller_.Reset();
    webview_.Reset();
    environment_.Reset();
    handlers_.failed(text);
}

} // namespace tarvik::win32
