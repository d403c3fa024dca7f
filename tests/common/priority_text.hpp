// A process's priority in the words the session helper answers "priority" with, shared by the
// helper (which reads its own) and the tests (which predict it). POSIX only: on Windows the
// answer is the priority class's name.
#pragma once

#ifndef _WIN32

#include <optional>
#include <string>

#include <sys/resource.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/syscall.h>
#endif

namespace tarvik::testing {

// The calling process's I/O priority as the kernel packs it (class << 13 | level); none
// where the system has no such call.
inline std::optional<long> own_io_priority() {
#if defined(__linux__) && defined(SYS_ioprio_get)
    return syscall(SYS_ioprio_get, 1, 0); // 1: a process, 0: this one
#else
    return std::nullopt;
#endif
}

inline int own_niceness() {
    return getpriority(PRIO_PROCESS, 0);
}

// "nice N io C L", or "nice N io - -" without an I/O priority.
inline std::string priority_text(int niceness, std::optional<long> io) {
    std::string text = "nice " + std::to_string(niceness);
    if (!io) {
        return text + " io - -";
    }
    return text + " io " + std::to_string(*io >> 13) + " " + std::to_string(*io & 0x1fff);
}

} // namespace tarvik::testing

#endif
