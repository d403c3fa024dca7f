// The page host of the main window: the WebView2 host when the build has the SDK, else an
// empty stand-in (the window then shows kNoWebViewText).
#pragma once

#ifdef TARVIK_WEBVIEW2
#include "shell/win32/webview/page_host.hpp"
#else
namespace tarvik::win32 {
class PageHost {};
} // namespace tarvik::win32
#endif
