// A child started below the normal priority: forked, its priority lowered in the child and
// then the program executed, so the program never runs a single instruction at the normal
// priority. posix_spawn has no attribute for niceness or I/O priority.
#include <cerrno>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/syscall.h>
#endif

#include "platform/posix/spawn_support.hpp"

namespace tarvik::platform {
namespace {

constexpr int kBackgroundNice = 10;

#if defined(__linux__) && defined(SYS_ioprio_set) && defined(SYS_ioprio_get)
// The kernel's I/O priority words (linux/ioprio.h): a class in the top bits, a level below.
constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioClassShift = 13;
constexpr int kIoprioClassBestEffort = 2;
constexpr int kIoprioClassIdle = 3;
constexpr int kIoprioLowestLevel = 7;

// The lowest level of the best-effort class, unless the process is already in the idle
// class (lower still). A system whose I/O scheduler has no priorities ignores it.
void lower_io_priority() {
    long now = ::syscall(SYS_ioprio_get, kIoprioWhoProcess, 0);
    if (now >= 0 && (now >> kIoprioClassShift) == kIoprioClassIdle) {
        return;
    }
    ::syscall(SYS_ioprio_set, kIoprioWhoProcess, 0,
              (kIoprioClassBestEffort << kIoprioClassShift) | kIoprioLowestLevel);
}
#else
void lower_io_priority() {}
#endif

// Niceness 10, or what this process has if that is lower already.
void lower_cpu_priority() {
    errno = 0;
    int now = ::getpriority(PRIO_PROCESS, 0);
    if (errno == 0 && now >= kBackgroundNice) {
        return;
    }
    ::setpriority(PRIO_PROCESS, 0, kBackgroundNice);
}

} // namespace

int spawn_in_background(pid_t* pid, const char* path, const int (&stdio)[3], bool own_group,
                        char* const argv[], char* const envp[]) {
    // The child's words when it cannot run the program: its errno, through a pipe that the
    // program's start closes.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        return errno;
    }
    pid_t child = ::fork();
    if (child < 0) {
        int error = errno;
        ::close(report[0]);
        ::close(report[1]);
        return error;
    }
    if (child == 0) {
        // Only calls that are safe after a fork in a process with threads, up to the exec.
        int error = 0;
        if (own_group && ::setpgid(0, 0) != 0) {
            error = errno;
        }
        for (int target = 0; target < 3 && error == 0; ++target) {
            if (::dup2(stdio[target], target) < 0) {
                error = errno;
            }
        }
        if (error == 0) {
            lower_cpu_priority();
            lower_io_priority();
            ::execve(path, argv, envp);
            error = errno;
        }
        ssize_t written = ::write(report[1], &error, sizeof error);
        (void)written;
        ::_exit(127);
    }
    ::close(report[1]);
    int error = 0;
    ssize_t n = 0;
    do {
        n = ::read(report[0], &error, sizeof error);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof error)) {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        return error;
    }
    *pid = child;
    return 0;
}

} // namespace tarvik::platform
