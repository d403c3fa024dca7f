/*
 * Writes time-stamped lines to standard error, flushed one by one, in automation builds that have
 * the trace variable set to something non-empty.
 */
#include "shell/gtk/trace.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace tarvik::gtk {

bool tracing() {
#ifdef TARVIK_AUTOMATION
    // Read once, at the first call: changing the variable later has no effect.
    static const bool on = [] {
        const char* v = std::getenv("TARVIK_SHELL_TRACE");
        return v != nullptr && *v != '\0';
    }();
    return on;
#else
    return false;
#endif
}

void trace(const std::string& what) {
    if (!tracing()) {
        return;
    }
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    std::fprintf(stderr, "tarvik-trace %lld %s\n", static_cast<long long>(now), what.c_str());
    std::fflush(stderr);
}

} // namespace tarvik::gtk
