// The script the shell puts into the page before any of the page's own code runs.
#pragma once

namespace tarvik::gtk {

// Defines window.tarvik (invoke, listen, pickFolder) over the script message handler
// "tarvik", and window.__tarvikReceive, through which the shell delivers events (the
// messages of core/bridge_message.hpp).
const char* bridge_script();

// Resolves, once the page shows one of its cards and has painted it, with JSON text
// {"card": ms, "fcp": ms or null} (milliseconds since the epoch). For timing only.
const char* first_paint_script();

} // namespace tarvik::gtk
