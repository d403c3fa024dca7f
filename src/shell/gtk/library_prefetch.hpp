// Reading the web engine's libraries into memory ahead of its processes.
#pragma once

namespace tarvik::gtk {

// Starts reading, on a thread of its own, every library file this process has loaded. The
// web engine's processes, started a moment later, load most of the same files; after a
// while unused, a machine may have given their pages back, and each process would then wait
// on the disk for them one page fault at a time. The thread ends when the reads are queued.
void prefetch_loaded_libraries();

} // namespace tarvik::gtk
