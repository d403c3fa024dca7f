// Carrying work over to the GTK thread, the only thread that may touch GTK or WebKit.
#pragma once

#include <functional>

namespace tarvik::gtk {

// Queues the work on the default main context; calls from one thread run in their order.
void on_gtk_thread(std::function<void()> work);

} // namespace tarvik::gtk
