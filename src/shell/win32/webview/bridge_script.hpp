// The script the host puts into the page before any of the page's own code runs: ui/bridge/
// with its WebView2 glue (webview2.js), built into the program (cmake/page.cmake).
#pragma once

namespace tarvik::win32 {

// Defines window.tarvik (invoke, listen, pickFolder) over window.chrome.webview: every call
// posts a message with a fresh id (core/bridge_message.hpp) and keeps its promise until the
// reply with that id comes; events come over the same channel.
const wchar_t* webview_bridge_script();

} // namespace tarvik::win32
