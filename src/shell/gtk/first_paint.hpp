// A script the GTK shell runs in the page when it traces the start-up.
#pragma once

namespace tarvik::gtk {

// Resolves, once the page shows one of its cards and has painted it, with JSON text
// {"card": ms, "fcp": ms or null} (milliseconds since the epoch). For timing only.
const char* first_paint_script();

} // namespace tarvik::gtk
