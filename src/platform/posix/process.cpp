/*
 * Runs a child program to its end with its output in files, and makes private temporary folders.
 * run_process opens the files, spawns the child directly or through spawn_in_background, waits,
 * then reaps it and turns its status into one int. wait_for_end leaves the child unreaped, so its
 * id stays valid for the kill that may come before waitpid. A time limit or a stop flag turns on
 * both that watch and the child's own process group; with neither, waitpid alone blocks until the
 * end.
 */
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/platform.hpp"
#include "platform/posix/spawn_support.hpp"

namespace tarvik::platform {
namespace {

// Owns one descriptor, so each early return in run_process closes what was opened. A negative
// value means there is nothing to close; copying is off because two owners would close the same
// number twice.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

} // namespace

namespace {

enum class Wait { Ended, TimedOut, Stopped };

// Whether the child ends within the limit (none: no limit), or its stop was asked for first;
// it is not reaped here. Waits on a process file descriptor where the kernel has them, else
// looks every few milliseconds; a stop is looked at four times a second.
Wait wait_for_end(pid_t pid, std::optional<std::chrono::milliseconds> limit,
                  const std::atomic<bool>* stop) {
    using clock = std::chrono::steady_clock;
    const auto deadline = limit ? clock::now() + *limit : clock::time_point::max();
#ifdef SYS_pidfd_open
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    int pidfd = -1;
#endif
    Wait outcome = Wait::Ended;
    for (;;) {
        // Zeroed because waitid with WNOHANG also returns 0 when the child is still running; only
        // a filled-in si_pid tells that it ended. WNOWAIT leaves the status for waitpid to
        // collect.
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid) {
            break;
        }
        // Looked at after the child's end, so a child that has already ended counts as Ended even
        // when the stop is set too.
        if (stop && stop->load()) {
            outcome = Wait::Stopped;
            break;
        }
        auto left =
            limit ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now())
                  : std::chrono::milliseconds(60000);
        // The cast drops fractions: with 0.4 ms left the count is 0, and the wait is over.
        if (left.count() <= 0) {
            outcome = Wait::TimedOut;
            break;
        }
        if (stop) {
            left = std::min(left, std::chrono::milliseconds(250));
        }
        if (pidfd >= 0) {
            // The descriptor turns readable when the child ends. The result of poll is not needed,
            // since the next round asks waitid again; an interrupted poll only means an earlier
            // look. The cap of 60000 keeps a long limit within poll's int.
            pollfd p{pidfd, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
        } else {
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
        }
    }
    if (pidfd >= 0) {
        ::close(pidfd);
    }
    return outcome;
}

} // namespace

Result<int> run_process(const ProcessSpec& process) {
    Fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    // Mode 0600 counts only when the file is created; one that exists is emptied and keeps its
    // mode.
    Fd out(::open(process.out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (out.get() < 0) {
        return fail("could not open " + process.out_file.string() + ": " + last_error_text());
    }
    Fd err(::open(process.err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (err.get() < 0) {
        return fail("could not open " + process.err_file.string() + ": " + last_error_text());
    }
    if (null_in.get() < 0) {
        return fail("could not run " + process.program + ": " + last_error_text());
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies at 0, 1 and 2 lose the close-on-exec flag that the opened descriptors carry, so
    // the copies stay open in the new program while the originals close.
    posix_spawn_file_actions_adddup2(&actions, null_in.get(), 0);
    posix_spawn_file_actions_adddup2(&actions, out.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err.get(), 2);

    ExecArrays exec(process.program, process.args, process.env);

    // A run with a time limit or a stop gets a process group of its own, so that what it
    // started can be ended with it.
    const bool own_group = process.time_limit || process.stop;
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (own_group) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    auto found = find_program(process.program);
    pid_t pid = 0;
    // Stays ENOENT when find_program gives nothing, so an unknown program fails with the same text
    // as a missing file.
    int rc = ENOENT;
    if (found && process.priority == ProcessPriority::Background) {
        const int stdio[3] = {null_in.get(), out.get(), err.get()};
        rc = spawn_in_background(&pid, found->c_str(), stdio, own_group, exec.argv(), exec.envp());
    } else if (found) {
        rc = posix_spawn(&pid, found->c_str(), &actions, &attributes, exec.argv(), exec.envp());
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // posix_spawn returns the error number instead of setting errno, so the text is made from rc.
    if (rc != 0) {
        return fail("could not run " + process.program + ": " + os_error_text(rc));
    }
    Wait waited = Wait::Ended;
    if (own_group) {
        waited = wait_for_end(pid, process.time_limit, process.stop);
        // The group's id is the child's own pid, because it was set up with group 0; the negative
        // pid reaches the child and what it started in that group. After a normal end nothing is
        // killed, and such processes may go on running.
        if (waited != Wait::Ended) {
            ::kill(-pid, SIGKILL);
        }
    }
    int status = 0;
    for (;;) {
        pid_t w = ::waitpid(pid, &status, 0);
        if (w == pid) {
            break;
        }
        if (w < 0 && errno != EINTR) {
            return fail("could not run " + process.program + ": " + last_error_text());
        }
    }
    // Checked before the status, which after the kill would otherwise come out as 137 and look
    // like an ordinary result.
    if (waited == Wait::TimedOut) {
        return fail(time_limit_text(process.program, *process.time_limit));
    }
    if (waited == Wait::Stopped) {
        return fail(stopped_text(process.program));
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    // A child ended by a signal gives 128 plus its number, as shells do: SIGKILL, 9, becomes 137.
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

Result<fs::path> make_private_temp_dir() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) {
        base = "/tmp";
    }
    // mkdtemp writes the chosen name over the six X's in this very string, so afterwards it holds
    // the folder's path. The folder is made with mode 0700.
    std::string pattern = (base / "tarvik-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        return fail(last_error_text());
    }
    return fs::path(pattern);
}

} // namespace tarvik::platform
