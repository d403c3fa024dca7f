// A long-lived child fed through two named pipes: one is its standard input, the other its
// standard output and error output. This side opens its ends for overlapped I/O, so every
// read and write can stop at a deadline; the child gets ordinary synchronous handles. A fed
// process gets only its input that way; its output goes to files.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <string_view>

#include "base/command_line.hpp"
#include "base/text.hpp"
#include "platform/platform.hpp"
#include "platform/win32/handle.hpp"
#include "platform/win32/spawn_support.hpp"
#include "platform/win32/wide.hpp"

namespace tarvik::platform {
namespace {

// Time left in whole milliseconds, for one wait. A deadline that has passed gives 0, which makes
// the wait a mere look at the event, and 90 seconds left gives 60000.
DWORD millis_until(Deadline deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
        return 0;
    }
    return left.count() > 60000 ? 60000 : static_cast<DWORD>(left.count());
}

// One overlapped operation's state; the event is manual-reset, as overlapped I/O wants.
struct Overlapped {
    OVERLAPPED ov{};
    Handle event{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    Overlapped() { ov.hEvent = event.get(); }
    // The system keeps the address of ov while an operation runs, so the object must stay where it
    // is.
    Overlapped(const Overlapped&) = delete;
    Overlapped& operator=(const Overlapped&) = delete;
};

// Writes the bytes to this side's overlapped end of a pipe, a mebibyte at a time, waiting
// until the deadline at most: how many were written (what went before a cancel counts).
Result<std::size_t> write_until(HANDLE pipe, Overlapped& write, std::string_view bytes,
                                Deadline deadline) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ResetEvent(write.event.get());
        DWORD n = 0;
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1 << 20));
        if (!WriteFile(pipe, bytes.data() + done, chunk, nullptr, &write.ov)) {
            if (GetLastError() != ERROR_IO_PENDING) {
                return fail(last_error_text());
            }
            if (WaitForSingleObject(write.event.get(), millis_until(deadline)) != WAIT_OBJECT_0) {
                CancelIoEx(pipe, &write.ov);
                GetOverlappedResult(pipe, &write.ov, &n, TRUE);
                return done + n;
            }
        }
        if (!GetOverlappedResult(pipe, &write.ov, &n, FALSE)) {
            return fail(last_error_text());
        }
        done += n;
    }
    return done;
}

// This side's end of a new pipe (inbound: this side reads) and the child's end, inheritable.
struct PipePair {
    Handle ours;
    Handle theirs;
};

Result<PipePair> make_pipe(bool inbound, DWORD buffer = 4096) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 10; ++attempt) {
        std::wstring name = L"\\\\.\\pipe\\tarvik-session-" +
                            std::to_wstring(GetCurrentProcessId()) + L"-" +
                            std::to_wstring(GetTickCount64()) + L"-" + std::to_wstring(counter++);
        // One instance only, refused to other machines: once the child's end below is open,
        // nobody else can connect to it.
        Handle ours(CreateNamedPipeW(name.c_str(),
                                     (inbound ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND) |
                                         FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                     PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT |
                                         PIPE_REJECT_REMOTE_CLIENTS,
                                     1, buffer, buffer, 0, nullptr));
        if (!ours.valid()) {
            if (GetLastError() == ERROR_ACCESS_DENIED || GetLastError() == ERROR_PIPE_BUSY) {
                continue; // the name is taken
            }
            return fail(last_error_text());
        }
        SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
        Handle theirs(CreateFileW(name.c_str(), inbound ? GENERIC_WRITE : GENERIC_READ, 0,
                                  &inheritable, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!theirs.valid()) {
            return fail(last_error_text());
        }
        Overlapped connect;
        if (!ConnectNamedPipe(ours.get(), &connect.ov) && GetLastError() != ERROR_PIPE_CONNECTED) {
            if (GetLastError() != ERROR_IO_PENDING) {
                return fail(last_error_text());
            }
            DWORD n = 0;
            if (!GetOverlappedResult(ours.get(), &connect.ov, &n, TRUE)) {
                return fail(last_error_text());
            }
        }
        return PipePair{Handle(ours.release()), Handle(theirs.release())};
    }
    return fail(os_error_text(ERROR_PIPE_BUSY));
}

class Win32Session : public ChildSession {
  public:
    Win32Session(HANDLE process, HANDLE in, HANDLE out) : process_(process), in_(in), out_(out) {}

    ~Win32Session() override {
        // The pending read targets buffer_ and read_, which die with this object. Cancelling is
        // only a request, so the wait after it is what ensures the system no longer writes there.
        if (read_pending_) {
            CancelIoEx(out_.get(), &read_.ov);
            DWORD n = 0;
            GetOverlappedResult(out_.get(), &read_.ov, &n, TRUE);
        }
        // Its input ends; a well-behaved program leaves at once.
        CloseHandle(in_.release());
        CloseHandle(out_.release());
        // The child has one second to leave by itself. After that it is terminated, and the wait
        // for it to be gone is bounded at five seconds.
        if (WaitForSingleObject(process_.get(), 1000) != WAIT_OBJECT_0) {
            TerminateProcess(process_.get(), 1);
            WaitForSingleObject(process_.get(), 5000);
        }
    }

    Status write(const std::string& bytes, Deadline deadline) override {
        auto written = write_until(in_.get(), write_, bytes, deadline);
        if (!written) {
            return fail(written.error());
        }
        if (*written < bytes.size()) {
            return fail("timed out");
        }
        return {};
    }

    // Returns the next piece of output, the end of it, or a timeout. A timeout does not cancel the
    // read: it stays pending, and the next call resumes waiting on it, so output that arrives
    // between calls is kept.
    Result<SessionRead> read(Deadline deadline) override {
        for (;;) {
            if (!read_pending_) {
                ResetEvent(read_.event.get());
                if (!ReadFile(out_.get(), buffer_, sizeof buffer_, nullptr, &read_.ov)) {
                    DWORD error = GetLastError();
                    // A broken pipe means the writing end has closed, which is the normal end of
                    // output and not an error.
                    if (error == ERROR_BROKEN_PIPE) {
                        return SessionRead{SessionRead::Kind::Ended, {}};
                    }
                    if (error != ERROR_IO_PENDING) {
                        return fail(os_error_text(static_cast<int>(error)));
                    }
                }
                // Set even when ReadFile finished at once: the event is then signalled already,
                // and the result is collected by the same path below.
                read_pending_ = true;
            }
            if (WaitForSingleObject(read_.event.get(), millis_until(deadline)) != WAIT_OBJECT_0) {
                return SessionRead{SessionRead::Kind::TimedOut, {}};
            }
            // Cleared before the result is fetched, so that after an error the destructor does not
            // wait for a read that is over.
            read_pending_ = false;
            DWORD n = 0;
            if (!GetOverlappedResult(out_.get(), &read_.ov, &n, FALSE)) {
                DWORD error = GetLastError();
                if (error == ERROR_BROKEN_PIPE) {
                    return SessionRead{SessionRead::Kind::Ended, {}};
                }
                return fail(os_error_text(static_cast<int>(error)));
            }
            // A zero-byte write by the child completes a read with no data; that is not the end,
            // so another read is started.
            if (n > 0) {
                return SessionRead{SessionRead::Kind::Data, std::string(buffer_, n)};
            }
        }
    }

    void kill() override { TerminateProcess(process_.get(), 1); }

  private:
    Handle process_;
    Handle in_;
    Handle out_;
    Overlapped read_;
    Overlapped write_;
    // True from the start of a read until its completion has been seen. While it is true, buffer_
    // and read_ belong to the system.
    bool read_pending_ = false;
    char buffer_[4096];
};

// What a fed child's input pipe holds at most: large enough that a write rarely waits for
// the child to catch up.
constexpr DWORD kFedPipeBuffer = 1 << 20;

class Win32FedProcess : public FedProcess {
  public:
    Win32FedProcess(HANDLE process, HANDLE in, fs::path out_file, fs::path err_file)
        : process_(process), in_(in), out_file_(std::move(out_file)),
          err_file_(std::move(err_file)) {}

    ~Win32FedProcess() override {
        in_ = Handle();
        if (WaitForSingleObject(process_.get(), 0) != WAIT_OBJECT_0) {
            TerminateProcess(process_.get(), 1);
            WaitForSingleObject(process_.get(), 5000);
        }
    }

    Result<std::size_t> write(std::string_view bytes, Deadline deadline) override {
        if (!in_.valid()) {
            return fail(os_error_text(ERROR_BROKEN_PIPE));
        }
        return write_until(in_.get(), write_, bytes, deadline);
    }

    Result<int> finish(Deadline deadline) override {
        // The child reads the end of its input once the pipe is closed.
        in_ = Handle();
        for (;;) {
            DWORD waited = WaitForSingleObject(process_.get(), millis_until(deadline));
            if (waited == WAIT_OBJECT_0) {
                break;
            }
            if (waited != WAIT_TIMEOUT) {
                return fail(last_error_text());
            }
            if (millis_until(deadline) == 0) {
                return fail("timed out");
            }
        }
        DWORD code = 0;
        if (!GetExitCodeProcess(process_.get(), &code)) {
            return fail(last_error_text());
        }
        wait_for_release(out_file_, err_file_);
        return static_cast<int>(code);
    }

    void kill() override { TerminateProcess(process_.get(), 1); }

  private:
    Handle process_;
    Handle in_;
    fs::path out_file_;
    fs::path err_file_;
    Overlapped write_;
};

} // namespace

Result<std::unique_ptr<ChildSession>> start_session(const std::string& program,
                                                    const std::vector<std::string>& args,
                                                    const EnvAdditions& env,
                                                    ProcessPriority priority) {
    auto cannot_run = [&](const std::string& error) {
        return fail("could not run " + program + ": " + error);
    };
    auto in = make_pipe(false);
    if (!in) {
        return cannot_run(in.error());
    }
    auto out = make_pipe(true);
    if (!out) {
        return cannot_run(out.error());
    }
    auto started = start_windowless(
        program, args, env, {in->theirs.get(), out->theirs.get(), out->theirs.get()}, priority);
    if (!started) {
        return cannot_run(started.error());
    }
    // Only the child holds its ends now, so its end of output reads as the pipe's end here.
    in->theirs = Handle();
    out->theirs = Handle();
    return std::unique_ptr<ChildSession>(
        std::make_unique<Win32Session>(*started, in->ours.release(), out->ours.release()));
}

Result<std::unique_ptr<FedProcess>> start_fed_process(const ProcessSpec& process) {
    auto cannot_run = [&](const std::string& error) {
        return fail("could not run " + process.program + ": " + error);
    };
    auto files = open_outputs(process.out_file, process.err_file);
    if (!files) {
        return fail(files.error());
    }
    Handle& out = files->out;
    Handle& err = files->err;
    auto in = make_pipe(false, kFedPipeBuffer);
    if (!in) {
        return cannot_run(in.error());
    }
    auto started = start_windowless(process.program, process.args, process.env,
                                    {in->theirs.get(), out.get(), err.get()});
    if (!started) {
        return cannot_run(started.error());
    }
    return std::unique_ptr<FedProcess>(std::make_unique<Win32FedProcess>(
        *started, in->ours.release(), process.out_file, process.err_file));
}

} // namespace tarvik::platform
