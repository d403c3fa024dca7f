// COM objects for the WebView2 SDK's completion and event handler interfaces, made from a
// callable: make_handler<ICoreWebView2NavigationStartingEventHandler>([](auto* sender,
// auto* args) { ...; return S_OK; }).
#pragma once

#include <windows.h>

#include <atomic>
#include <functional>
#include <utility>

#include <webview2_iids.h>

namespace tarvik::win32 {

template <class I, class Invoke> class ComHandler;

template <class I, class... A>
class ComHandler<I, HRESULT (STDMETHODCALLTYPE I::*)(A...)> final : public I {
  public:
    explicit ComHandler(std::function<HRESULT(A...)> call) : call_(std::move(call)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (out == nullptr) {
            return E_POINTER;
        }
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid_of<I>::value)) {
            *out = static_cast<I*>(this);
            AddRef();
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
    HRESULT STDMETHODCALLTYPE Invoke(A... args) override { return call_(args...); }

  private:
    std::atomic<ULONG> refs_{1};
    std::function<HRESULT(A...)> call_;
};

// A new handler with one reference, which the caller owns (hand it to a ComPtr with Attach).
template <class I, class F> I* make_handler(F call) {
    return new ComHandler<I, decltype(&I::Invoke)>(std::move(call));
}

} // namespace tarvik::win32
