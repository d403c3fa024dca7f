// Timing lines on standard error for the end-to-end tests and the UI benchmark. Only builds
// with automation support write them, and only when TARVIK_SHELL_TRACE is set.
#pragma once

#include <string>

namespace tarvik::gtk {

bool tracing();
// Writes "tarvik-trace <milliseconds since the epoch> <what>".
void trace(const std::string& what);

} // namespace tarvik::gtk
