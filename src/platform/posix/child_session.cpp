// A long-lived child fed through a socket pair: one end is the child's standard input,
// output and error output; this side keeps the other. A socket rather than pipes, so a write
// to a child that has gone fails with EPIPE instead of raising SIGPIPE in the program. A fed
// process takes only its input that way; its output goes to files.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string_view>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/platform.hpp"
#include "platform/posix/spawn_support.hpp"

namespace tarvik::platform {
namespace {

// Milliseconds left until the deadline, for poll: 0 once it has passed.
int millis_until(Deadline deadline) {
    // The cast drops fractions, so 0.9 ms left counts as 0, the same as a deadline that has
    // passed.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
        return 0;
    }
    // The cap keeps a far deadline within an int: 90 seconds left gives 60000, 1.5 seconds gives
    // 1500.
    return left.count() > 60000 ? 60000 : static_cast<int>(left.count());
}

// Sends the bytes on a non-blocking socket, waiting for room until the deadline: how many
// were sent.
Result<std::size_t> send_until(int fd, std::string_view bytes, Deadline deadline) {
    // Counts across short sends: if 10 bytes are asked and 4 fit, the next turn sends the 6 from
    // offset 4. A count below the full size is a normal result, which the callers must check.
    std::size_t done = 0;
    while (done < bytes.size()) {
        // MSG_DONTWAIT makes just this call non-blocking, as the descriptor itself is a blocking
        // one. With MSG_NOSIGNAL a child that has gone shows up as EPIPE, which is returned as a
        // failure below.
        ssize_t n =
            ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            return fail(last_error_text());
        }
        // Reached only when the socket's buffer is full. poll also wakes when the other end has
        // closed, and the next send then reports that error.
        pollfd p{fd, POLLOUT, 0};
        int ready = ::poll(&p, 1, millis_until(deadline));
        if (ready == 0) {
            return done;
        }
        if (ready < 0 && errno != EINTR) {
            return fail(last_error_text());
        }
    }
    return done;
}

// Owns the descriptor and the duty to reap the child. The pid may be signalled only while the
// child is unreaped, because after that the system can give the number to another process.
class PosixSession : public ChildSession {
  public:
    PosixSession(pid_t pid, int fd) : pid_(pid), fd_(fd) {}

    ~PosixSession() override {
        ::close(fd_);
        // Its input has ended; a well-behaved program leaves at once.
        for (int i = 0; i < 100 && !reaped(); ++i) {
            // 100 turns of 10 ms give the child about one second to leave by itself.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // A child that left during the last sleep is still unreaped, so the pid is still its own
        // and the signal does no harm. The blocking wait afterwards leaves no zombie.
        if (!reaped_) {
            ::kill(pid_, SIGKILL);
            wait_for_exit();
        }
    }

    Status write(const std::string& bytes, Deadline deadline) override {
        auto sent = send_until(fd_, bytes, deadline);
        if (!sent) {
            return fail(sent.error());
        }
        // The part that was sent is already with the child and cannot be taken back, so repeating
        // the whole write would send it twice.
        if (*sent < bytes.size()) {
            return fail("timed out");
        }
        return {};
    }

    Result<SessionRead> read(Deadline deadline) override {
        for (;;) {
            char buffer[4096];
            // Tried before the deadline is looked at, so data that has already arrived is returned
            // even when the deadline has passed. The stream keeps no message bounds: one read may
            // hold part of a reply or several, with output and error output mixed.
            ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                return SessionRead{SessionRead::Kind::Data,
                                   std::string(buffer, static_cast<std::size_t>(n))};
            }
            // A child that closes its end with input still unread can cause ECONNRESET instead of
            // a plain end; both mean that nothing more will come.
            if (n == 0 || (n < 0 && errno == ECONNRESET)) {
                return SessionRead{SessionRead::Kind::Ended, {}};
            }
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                return fail(last_error_text());
            }
            pollfd p{fd_, POLLIN, 0};
            int ready = ::poll(&p, 1, millis_until(deadline));
            if (ready == 0) {
                return SessionRead{SessionRead::Kind::TimedOut, {}};
            }
            if (ready < 0 && errno != EINTR) {
                return fail(last_error_text());
            }
        }
    }

    void kill() override {
        // reaped() asks the system afresh, so a child that has ended by itself is collected here
        // instead of being signalled.
        if (!reaped()) {
            ::kill(pid_, SIGKILL);
        }
    }

  private:
    // Never blocks: waitpid returns 0 while the child runs. ECHILD means there is no such child
    // left to wait for, so it counts as reaped too. Once true, the answer is kept and waitpid is
    // not called again.
    bool reaped() {
        if (!reaped_) {
            int status = 0;
            pid_t w = ::waitpid(pid_, &status, WNOHANG);
            reaped_ = w == pid_ || (w < 0 && errno == ECHILD);
        }
        return reaped_;
    }

    void wait_for_exit() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
    }

    pid_t pid_;
    int fd_;
    bool reaped_ = false;
};

// A child whose standard input is one end of a socket pair (so a write to a child that has
// gone fails with EPIPE rather than raising SIGPIPE); its output goes to files.
class PosixFedProcess : public FedProcess {
  public:
    PosixFedProcess(pid_t pid, int fd) : pid_(pid), fd_(fd) {}

    ~PosixFedProcess() override {
        // Unlike a session, a fed process gets no time to leave by itself: if finish has not
        // collected it, it is killed at once and then reaped.
        close_input();
        if (!reaped_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }

    Result<std::size_t> write(std::string_view bytes, Deadline deadline) override {
        // After finish has closed the input, a write gets the same error as a write to a child
        // that has gone.
        if (fd_ < 0) {
            return fail(os_error_text(EPIPE));
        }
        return send_until(fd_, bytes, deadline);
    }

    Result<int> finish(Deadline deadline) override {
        // Must come before the wait: a program that reads its input to the end would otherwise
        // never finish. A timeout leaves the child running, and the caller may call finish again,
        // kill it or destroy the object.
        close_input();
#ifdef SYS_pidfd_open
        // A pidfd becomes readable when the process ends, so poll wakes at once. Where the call is
        // not available or fails, the loop below looks again every 5 ms at most.
        int pidfd = reaped_ ? -1 : static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
#else
        int pidfd = -1;
#endif
        Result<int> outcome = fail("timed out");
        for (;;) {
            int status = 0;
            // Checked before the deadline, so a child that has already ended yields its exit code
            // even when no time is left.
            pid_t w = ::waitpid(pid_, &status, WNOHANG);
            if (w == pid_) {
                reaped_ = true;
                // An exit code is passed on as it is; death by a signal becomes 128 plus its
                // number, as shells report it, so SIGKILL (9) gives 137.
                outcome = WIFEXITED(status) ? WEXITSTATUS(status)
                                            : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
                break;
            }
            if (w < 0 && errno != EINTR) {
                outcome = fail(last_error_text());
                break;
            }
            int left = millis_until(deadline);
            if (left == 0) {
                break;
            }
            if (pidfd >= 0) {
                pollfd p{pidfd, POLLIN, 0};
                ::poll(&p, 1, left);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, 5)));
            }
        }
        if (pidfd >= 0) {
            ::close(pidfd);
        }
        return outcome;
    }

    void kill() override {
        if (!reaped_) {
            ::kill(pid_, SIGKILL);
        }
    }

  private:
    void close_input() {
        // The -1 makes a second call harmless: finish closes the input and the destructor comes
        // here again.
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

    pid_t pid_;
    int fd_;
    bool reaped_ = false;
};

} // namespace

Result<std::unique_ptr<ChildSession>> start_session(const std::string& program,
                                                    const std::vector<std::string>& args,
                                                    const EnvAdditions& env,
                                                    ProcessPriority priority) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        return fail("could not run " + program + ": " + last_error_text());
    }
    // The child's end becomes its descriptors 0, 1 and 2 (dup2 clears close-on-exec there);
    // close-on-exec keeps both ends out of every other program this process starts.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int target = 0; target < 3; ++target) {
        posix_spawn_file_actions_adddup2(&actions, fds[1], target);
    }

    ExecArrays exec(program, args, env);

    auto found = find_program(program);
    pid_t pid = 0;
    // Stays as it is when the program is not found, so that case takes the same clean-up and
    // message as a failed start.
    int rc = ENOENT;
    if (found && priority == ProcessPriority::Background) {
        // The background path does not use the file actions; it takes the same mapping as an
        // array, the child's end for all three descriptors.
        const int stdio[3] = {fds[1], fds[1], fds[1]};
        rc = spawn_in_background(&pid, found->c_str(), stdio, false, exec.argv(), exec.envp());
    } else if (found) {
        rc = posix_spawn(&pid, found->c_str(), &actions, nullptr, exec.argv(), exec.envp());
    }
    // This side's copy of the child's end has to be closed next. While it stayed open, read would
    // never see the end of the stream after the child left.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return fail("could not run " + program + ": " + os_error_text(rc));
    }
    return std::unique_ptr<ChildSession>(std::make_unique<PosixSession>(pid, fds[0]));
}

Result<std::unique_ptr<FedProcess>> start_fed_process(const ProcessSpec& process) {
    int out = ::open(process.out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
        return fail("could not open " + process.out_file.string() + ": " + last_error_text());
    }
    int err = ::open(process.err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (err < 0) {
        // Taken before the close, which may change errno.
        auto text = last_error_text();
        ::close(out);
        return fail("could not open " + process.err_file.string() + ": " + text);
    }
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        auto text = last_error_text();
        ::close(out);
        ::close(err);
        return fail("could not run " + process.program + ": " + text);
    }
    // The child only reads its end: no writes go back this way.
    ::shutdown(fds[1], SHUT_WR);
    ::shutdown(fds[0], SHUT_RD);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Input comes from the socket, while output and error output go straight to the files, so the
    // child never waits for this process to read them.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);

    ExecArrays exec(process.program, process.args, process.env);

    auto found = find_program(process.program);
    pid_t pid = 0;
    int rc = found ? posix_spawn(&pid, found->c_str(), &actions, nullptr, exec.argv(), exec.envp())
                   : ENOENT;
    // The child has its own copies by now. Keeping fds[1] open here would let writes fill the
    // buffer after the child has gone, instead of failing with EPIPE.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    ::close(out);
    ::close(err);
    if (rc != 0) {
        ::close(fds[0]);
        return fail("could not run " + process.program + ": " + os_error_text(rc));
    }
    return std::unique_ptr<FedProcess>(std::make_unique<PosixFedProcess>(pid, fds[0]));
}

} // namespace tarvik::platform
