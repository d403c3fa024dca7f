/*
 * Plays the WebView2 runtime inside the test process, so that host code can be driven without a
 * browser. Runtime::load fills the host's entry points; through them the host gets the
 * environment, then the controller, then the web view, which stores the host's event handlers in
 * the Runtime. A test then acts as the page: it raises an event, the stored handler runs at once
 * on the calling thread, and the test reads what the handler left in the argument object. The
 * doubles keep plain references to their Runtime, so it must outlive them, and a handler must be
 * registered before its event is raised.
 */
#include "windows/webview/webview2_doubles.hpp"

#include <objbase.h>

namespace tarvik::testing {
namespace {

// The entry points are plain functions with no context argument, so they find their Runtime here.
// It is set while a Runtime lives and null otherwise, which allows one Runtime at a time.
Runtime* current = nullptr;

class Settings final : public Com<StubICoreWebView2Settings, ICoreWebView2Settings> {
  public:
    explicit Settings(Runtime& r) : r_(r) {}
    HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL v) override {
        return set("context menus", v);
    }
    HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL v) override { return set("devtools", v); }
    HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL v) override {
        return set("status bar", v);
    }
    HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL v) override { return set("zoom", v); }
    HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL v) override {
        return set("web messages", v);
    }
    HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL v) override { return set("script", v); }

  private:
    // Keyed by name, so a later call for the same setting overwrites the earlier value; a setting
    // the host never touched has no entry in the map.
    HRESULT set(const char* name, BOOL v) {
        r_.settings[name] = v;
        return S_OK;
    }
    Runtime& r_;
};

class WebView final : public Com<StubICoreWebView2, ICoreWebView2> {
  public:
    explicit WebView(Runtime& r) : r_(r) {}
    // Hands out a new object per call, whose one reference belongs to the caller. The values live
    // in the Runtime, so separate Settings objects still write to the same map.
    HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override {
        *out = new Settings(r_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
        LPCWSTR script,
        ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler*) override {
        // Script, filter, navigation and visibility calls share this one list, so a test can check
        // their order as well as their presence.
        r_.calls.push_back("script");
        script_ = script;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
        r_.calls.push_back("navigate " + narrow(uri));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE
    AddWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT) override {
        r_.calls.push_back("filter " + narrow(uri));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
        // The thread id is kept so that a test can tell which thread the host posted from.
        r_.posted.push_back({narrow(json), GetCurrentThreadId()});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* h,
                                                     EventRegistrationToken*) override {
        // Assigning to the ComPtr takes a reference, so the handler lives on after the host drops
        // its own. There is one slot per event: registering again replaces the earlier handler.
        r_.on_message = h;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* h,
                                                     EventRegistrationToken*) override {
        r_.on_starting = h;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_NavigationCompleted(
        ICoreWebView2NavigationCompletedEventHandler* h, EventRegistrationToken*) override {
        r_.on_completed = h;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_WebResourceRequested(
        ICoreWebView2WebResourceRequestedEventHandler* h, EventRegistrationToken*) override {
        r_.on_resource = h;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* h,
                                                     EventRegistrationToken*) override {
        r_.on_new_window = h;
        return S_OK;
    }
    // Accepts the registration without keeping the handler, so this event cannot be raised from a
    // test.
    HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler*,
                                                EventRegistrationToken*) override {
        return S_OK;
    }

    // For comparing text in tests, not for converting it: each UTF-16 unit from 128 up becomes
    // '?', so a character outside the BMP gives two of them. Null gives an empty string.
    static std::string narrow(LPCWSTR text) {
        std::string out;
        for (; text != nullptr && *text != 0; ++text) {
            out += static_cast<char>(*text < 128 ? *text : '?');
        }
        return out;
    }
    std::wstring script_;

  private:
    Runtime& r_;
};

class Controller final : public Com<StubICoreWebView2Controller, ICoreWebView2Controller> {
  public:
    explicit Controller(Runtime& r) : r_(r) {}
    // Returns the Runtime's one web view, not a new one, hence the added reference that the caller
    // must release.
    HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override {
        *out = r_.webview.Get();
        (*out)->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override {
        r_.bounds = bounds;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override {
        r_.calls.push_back(visible ? "visible" : "hidden");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON) override {
        ++r_.focus_moves;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override { return S_OK; }
    // Only records the call. The web view and the stored handlers stay usable until the Runtime
    // goes.
    HRESULT STDMETHODCALLTYPE Close() override {
        r_.closed = true;
        return S_OK;
    }

  private:
    Runtime& r_;
};

// The fields are public because Runtime::request reads them back after the handler has run.
class Response final
    : public Com<StubICoreWebView2WebResourceResponse, ICoreWebView2WebResourceResponse> {
  public:
    int status = 0;
    std::wstring headers;
    std::string body;
};

class Environment final : public Com<StubICoreWebView2Environment, ICoreWebView2Environment> {
  public:
    explicit Environment(Runtime& r) : r_(r) {}
    HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) override {
        r_.controller_parent = parent;
        auto controller = make_com<Controller>(r_);
        // The handler runs before this call returns, and its result becomes the call's result. The
        // local ComPtr then drops its reference, so the controller survives only if the handler
        // took one.
        return done->Invoke(S_OK, controller.Get());
    }
    HRESULT STDMETHODCALLTYPE
    CreateWebResourceResponse(IStream* content, int status, LPCWSTR, LPCWSTR headers,
                              ICoreWebView2WebResourceResponse** out) override {
        auto* response = new Response;
        response->status = status;
        response->headers = headers != nullptr ? headers : L"";
        if (content != nullptr) {
            char buf[4096];
            ULONG got = 0;
            // Reads from the stream's current position until a read fails or brings nothing: 10000
            // bytes arrive as 4096, 4096 and 1808, then 0 ends the loop. The size in got is used,
            // not the buffer's, because the last piece is usually short.
            while (SUCCEEDED(content->Read(buf, sizeof buf, &got)) && got > 0) {
                response->body.append(buf, got);
            }
        }
        *out = response;
        return S_OK;
    }

  private:
    Runtime& r_;
};

// The getters give out fresh CoTaskMemAlloc copies, as the COM convention for returned strings
// asks; the caller frees them with CoTaskMemFree.
class MessageArgs final : public Com<StubICoreWebView2WebMessageReceivedEventArgs,
                                     ICoreWebView2WebMessageReceivedEventArgs> {
  public:
    MessageArgs(std::wstring json, std::wstring source) : json_(json), source_(source) {}
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override {
        *out = co_string(source_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* out) override {
        *out = co_string(json_);
        return S_OK;
    }

  private:
    std::wstring json_, source_;
};

class StartingArgs final : public Com<StubICoreWebView2NavigationStartingEventArgs,
                                      ICoreWebView2NavigationStartingEventArgs> {
  public:
    explicit StartingArgs(std::wstring uri) : uri_(uri) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
        *out = co_string(uri_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
        // Any nonzero BOOL counts as a cancel. Without a call the flag stays false and the
        // navigation counts as let through.
        cancelled = cancel != FALSE;
        return S_OK;
    }
    bool cancelled = false;

  private:
    std::wstring uri_;
};

class CompletedArgs final : public Com<StubICoreWebView2NavigationCompletedEventArgs,
                                       ICoreWebView2NavigationCompletedEventArgs> {
  public:
    explicit CompletedArgs(bool success) : success_(success) {}
    HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* out) override {
        *out = success_;
        return S_OK;
    }

  private:
    bool success_;
};

class NewWindowArgs final : public Com<StubICoreWebView2NewWindowRequestedEventArgs,
                                       ICoreWebView2NewWindowRequestedEventArgs> {
  public:
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
        // The parameter hides the member of the same name, so this-> is needed to reach the field.
        this->handled = handled != FALSE;
        return S_OK;
    }
    bool handled = false;
};

class Request final
    : public Com<StubICoreWebView2WebResourceRequest, ICoreWebView2WebResourceRequest> {
  public:
    explicit Request(std::wstring uri) : uri_(uri) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
        *out = co_string(uri_);
        return S_OK;
    }

  private:
    std::wstring uri_;
};

class ResourceArgs final : public Com<StubICoreWebView2WebResourceRequestedEventArgs,
                                      ICoreWebView2WebResourceRequestedEventArgs> {
  public:
    explicit ResourceArgs(std::wstring uri) : request_(make_com<Request>(uri)) {}
    HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** out) override {
        // CopyTo adds a reference for the caller, while request_ keeps its own.
        return request_.CopyTo(out);
    }
    HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) override {
        // Holds a reference, so the response is still there for Runtime::request once the handler
        // has released its own. It stays null when the handler gives no answer.
        this->response = response;
        return S_OK;
    }
    ComPtr<ICoreWebView2WebResourceResponse> response;

  private:
    ComPtr<ICoreWebView2WebResourceRequest> request_;
};

HRESULT STDAPICALLTYPE
create_environment(PCWSTR, PCWSTR user_data, ICoreWebView2EnvironmentOptions*,
                   ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
    Runtime& r = *current;
    // Counted before the result is chosen, so failed attempts are included.
    ++r.environments;
    r.user_data = user_data != nullptr ? user_data : L"";
    if (FAILED(r.environment_result)) {
        // A failure reaches the host through the handler, with a null environment, in the same way
        // as a success.
        return done->Invoke(r.environment_result, nullptr);
    }
    return done->Invoke(S_OK, r.environment.Get());
}

// Without an installed runtime the host gets a null version and a file-not-found error; otherwise
// it gets a fixed version string that it must free.
HRESULT STDAPICALLTYPE browser_version(PCWSTR, LPWSTR* version) {
    if (!current->installed) {
        *version = nullptr;
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    }
    *version = co_string(L"120.0.2210.91");
    return S_OK;
}

} // namespace

LPWSTR co_string(const std::wstring& text) {
    auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
    // copy writes no terminator, so the extra unit allocated above is filled separately: "abc"
    // takes 4 units, 8 bytes on Windows.
    text.copy(out, text.size());
    out[text.size()] = 0;
    return out;
}

Runtime::Runtime() {
    // The doubles store the address of this object, so a Runtime must not be moved or copied while
    // they are in use.
    webview = make_com<WebView>(*this);
    environment = make_com<Environment>(*this);
    current = this;
}

Runtime::~Runtime() {
    current = nullptr;
}

// Static, so it converts to an ordinary function pointer; the functions it installs still need a
// live Runtime when they are called.
bool Runtime::load(win32::WebView2Api& api) {
    api.create_environment = &create_environment;
    api.browser_version = &browser_version;
    return true;
}

void Runtime::page_posts(const std::string& json, const std::wstring& source) {
    std::wstring wide(json.begin(), json.end());
    auto args = make_com<MessageArgs>(wide, source);
    on_message->Invoke(webview.Get(), args.Get());
}

bool Runtime::navigation_starts(const std::wstring& uri) {
    auto args = make_com<StartingArgs>(uri);
    on_starting->Invoke(webview.Get(), args.Get());
    // The local ComPtr keeps args alive past the handler, so the flag can still be read here.
    return !args->cancelled;
}

void Runtime::navigation_completes(bool success) {
    auto args = make_com<CompletedArgs>(success);
    on_completed->Invoke(webview.Get(), args.Get());
}

bool Runtime::new_window_handled(const std::wstring&) {
    auto args = make_com<NewWindowArgs>();
    on_new_window->Invoke(webview.Get(), args.Get());
    return args->handled;
}

Runtime::Served Runtime::request(const std::wstring& uri) {
    auto args = make_com<ResourceArgs>(uri);
    on_resource->Invoke(webview.Get(), args.Get());
    Served served;
    if (args->response) {
        // The cast holds only for responses made by Environment::CreateWebResourceResponse, which
        // creates the Response type. An unanswered request skips this block and returns answered
        // false with status 0.
        auto* response = static_cast<Response*>(args->response.Get());
        served.answered = true;
        served.status = response->status;
        served.headers = response->headers;
        served.body = response->body;
    }
    return served;
}

} // namespace tarvik::testing
