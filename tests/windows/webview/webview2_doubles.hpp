// Test doubles of the WebView2 runtime, built on the SDK's own interfaces (the stubs are
// generated from WebView2.h by make_stubs.py): an environment, a controller, a web view, its
// settings and the event argument objects. Everything the host does to them is recorded.
#pragma once

#include <windows.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include <webview2_iids.h>
#include <webview2_stubs.h>
#include <wrl/client.h>

#include "shell/win32/webview/webview2_api.hpp"

namespace tarvik::testing {

using Microsoft::WRL::ComPtr;

// IUnknown for a stub of interface I.
template <class Stub, class I> class Com : public Stub {
  public:
    virtual ~Com() = default;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, win32::iid_of<I>::value)) {
            *out = static_cast<I*>(this);
            this->AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG left = --refs_;
        if (left == 0) {
            delete this;
        }
        return left;
    }

  private:
    std::atomic<ULONG> refs_{1};
};

// A new object with one reference, owned by the ComPtr.
template <class T, class... A> ComPtr<T> make_com(A&&... args) {
    ComPtr<T> p;
    p.Attach(new T(std::forward<A>(args)...));
    return p;
}

LPWSTR co_string(const std::wstring& text);

struct Posted {
    std::string json;
    DWORD thread;
};

// What the doubles saw, and how they behave.
struct Runtime {
    bool installed = true;
    HRESULT environment_result = S_OK;
    std::wstring user_data;
    int environments = 0;
    HWND controller_parent = nullptr;
    std::vector<std::string> calls; // "script", "filter URI", "navigate URI", "visible"
    std::map<std::string, BOOL> settings;
    RECT bounds{};
    int focus_moves = 0;
    bool closed = false;
    std::vector<Posted> posted;
    ComPtr<ICoreWebView2WebMessageReceivedEventHandler> on_message;
    ComPtr<ICoreWebView2NavigationStartingEventHandler> on_starting;
    ComPtr<ICoreWebView2NavigationCompletedEventHandler> on_completed;
    ComPtr<ICoreWebView2WebResourceRequestedEventHandler> on_resource;
    ComPtr<ICoreWebView2NewWindowRequestedEventHandler> on_new_window;
    ComPtr<ICoreWebView2> webview;
    ComPtr<ICoreWebView2Environment> environment;

    Runtime();
    ~Runtime();
    // The loader's entry points, answered by this runtime.
    static bool load(win32::WebView2Api& api);

    // The page's side: a message, a navigation, a request.
    void page_posts(const std::string& json, const std::wstring& source);
    // True when the navigation was let through.
    bool navigation_starts(const std::wstring& uri);
    void navigation_completes(bool success);
    bool new_window_handled(const std::wstring& uri);
    struct Served {
        bool answered = false;
        int status = 0;
        std::wstring headers;
        std::string body;
    };
    Served request(const std::wstring& uri);
};

} // namespace tarvik::testing
