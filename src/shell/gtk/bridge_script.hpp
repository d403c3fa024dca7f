// The script the shell puts into the page before any of the page's own code runs: ui/bridge/
// with its GTK glue (webkit.js), built into the program (cmake/page.cmake).
#pragma once

namespace tarvik::gtk {

// Defines window.tarvik (invoke, listen, pickFolder) over the script message handler
// "tarvik", and window.__tarvikReceive, through which the shell delivers events (the
// messages of core/bridge_message.hpp).
const char* bridge_script();

} // namespace tarvik::gtk
