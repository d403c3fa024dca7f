// A script that measures when the page first shows one of its cards, for timing only.
#pragma once

namespace tarvik::gtk {

// Resolves, once the page shows one of its cards and has painted it, with JSON text
// {"card": ms, "fcp": ms or null} (milliseconds since the epoch). For timing only.
const char* first_paint_script();

} // namespace tarvik::gtk
