// Keeping the GL driver out of the window's process, which draws without GL.
#pragma once

namespace tarvik::gtk {

// WebKit opens a GL display in this process when the first web context is made, only to
// learn which buffers the web process could share with it; the window draws its page in
// software and shares none. On a machine without a GPU that display loads Mesa and LLVM:
// about 150 ms of a start, spent before WebKit spawns the web process, and their pages for
// the life of the program. The web process needs a display of its own and loads them anyway.
//
// Call first thing in main, before any thread starts: libglvnd then finds no GL vendor in
// this process, and WebKit carries on without the display. Changes nothing when a vendor list
// is given from outside.
void hide_gl_driver_from_window();

// Call once the first web view is made, before its page loads: the web engine's processes,
// spawned from then on, find the GL driver as usual. Does nothing unless the call above
// changed anything.
void show_gl_driver_to_web_processes();

} // namespace tarvik::gtk
