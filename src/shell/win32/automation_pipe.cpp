/*
 * Lets a local test client drive the program over a named pipe, with one message per line in each
 * direction. start_automation_pipe starts a thread that serves one client after another and
 * returns a shell that wraps the real one, so that events reach both the window and the pipe. Each
 * incoming line is parsed, run on the window's thread and answered through send_line, which any
 * thread may call. One mutex guards both the current client handle and the writes to it.
 */
#include "shell/win32/automation_pipe.hpp"

#include <windows.h>

#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "core/bridge/bridge_message.hpp"
#include "core/common/log.hpp"
#include "platform/platform.hpp"
#include "platform/win32/handle.hpp"
#include "platform/win32/security.hpp"
#include "shell/win32/win32_shell.hpp"

namespace tarvik::win32 {
namespace {

// Sizes the pipe's buffers and each single read; it does not limit a line, which may be put
// together from several reads.
constexpr DWORD kBufferSize = 64 * 1024;

// Waits for an overlapped operation on the pipe; false when it failed.
bool finish(HANDLE pipe, OVERLAPPED& op, BOOL started, DWORD& bytes) {
    // An overlapped call that reports failure with ERROR_IO_PENDING has started normally and is
    // still running.
    if (!started && GetLastError() != ERROR_IO_PENDING) {
        return false;
    }
    // Waiting here until the operation ends keeps the caller's OVERLAPPED and buffer, which live
    // on its stack, valid while the system uses them.
    return GetOverlappedResult(pipe, &op, &bytes, TRUE) != FALSE;
}

// One client at a time. The pipe is opened for overlapped use: with plain blocking calls a
// read waiting for the next command would hold up every reply and event written meanwhile.
class PipeServer {
  public:
    explicit PipeServer(Program& program, Win32Shell* window)
        : program_(program), window_(window) {}

    void send_line(const std::string& line) {
        // Held for the whole write: lines from different threads cannot mix, and serve cannot
        // retire the client's handle halfway through.
        std::lock_guard lock(write_mutex_);
        if (client_ == nullptr) {
            return; // no one listens: dropped, as the page drops events before it loads
        }
        std::string bytes = line + "\n";
        // Each write has an event of its own, apart from the reader's, so neither side wakes on
        // the other's completion.
        platform::Handle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        OVERLAPPED op{};
        op.hEvent = done.get();
        DWORD written = 0;
        BOOL started =
            WriteFile(client_, bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, &op);
        (void)finish(client_, op, started, written);
    }

    // Each pass makes a new pipe and lets its handle go at the end. The old one must be gone
    // before the next is made, because the pipe allows a single instance.
    void serve() {
        for (;;) {
            platform::Handle pipe(make_automation_pipe(kAutomationPipe));
            if (!pipe.valid()) {
                log_warn("the automation pipe could not be made: " + platform::last_error_text());
                return;
            }
            platform::Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
            OVERLAPPED op{};
            op.hEvent = event.get();
            DWORD unused = 0;
            BOOL connected = ConnectNamedPipe(pipe.get(), &op);
            // A client may connect between the making of the pipe and this call;
            // ERROR_PIPE_CONNECTED reports that, and it counts as a connection.
            if (!connected && GetLastError() != ERROR_PIPE_CONNECTED &&
                !finish(pipe.get(), op, FALSE, unused)) {
                continue;
            }
            // Checked before client_ is set and before anything is read, so a refused client
            // receives no event and has no command run.
            if (!admits_pipe_client(pipe.get())) {
                log_warn("the automation pipe refused a client that is not this program's own "
                         "account at its own level");
                DisconnectNamedPipe(pipe.get());
                continue;
            }
            {
                std::lock_guard lock(write_mutex_);
                client_ = pipe.get();
            }
            read_lines(pipe.get());
            {
                // Cleared before the disconnect: taking the lock waits for a write under way, and
                // later lines are dropped.
                std::lock_guard lock(write_mutex_);
                client_ = nullptr;
            }
            DisconnectNamedPipe(pipe.get());
        }
    }

  private:
    // Reads arrive in arbitrary pieces, so the unfinished rest stays in pending. If one read ends
    // with half a line, the next one completes it; a read holding two full lines handles both in
    // order.
    void read_lines(HANDLE pipe) {
        platform::Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        std::string pending;
        std::string buffer(kBufferSize, '\0');
        for (;;) {
            OVERLAPPED op{};
            op.hEvent = event.get();
            DWORD got = 0;
            BOOL started =
                ReadFile(pipe, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr, &op);
            if (!finish(pipe, op, started, got) || got == 0) {
                return; // the client went away
            }
            pending.append(buffer.data(), got);
            // This bounds what pending can hold while no newline comes; a finished line has its
            // own length checked in handle.
            if (pending.find('\n') == std::string::npos && pending.size() > kBridgeMessageLimit) {
                return; // a line without end: the client is not speaking this protocol
            }
            for (auto end = pending.find('\n'); end != std::string::npos;
                 end = pending.find('\n')) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                // Lines ending in CR LF are accepted too, and blank ones are skipped without a
                // reply.
                if (!line.empty() && line.back() == '\r') {
                    line.pop_back();
                }
                if (!line.empty()) {
                    handle(line);
                }
            }
        }
    }

    // The page's own way in: the command runs as if the web view had passed it on, on the
    // window's thread; its reply may come from any thread.
    void handle(const std::string& line) {
        if (line.size() > kBridgeMessageLimit) {
            // The line is not parsed at this length, so the reply carries no id.
            send_line(bridge_reply(std::nullopt, fail("the message is too long")));
            return;
        }
        BridgeRequest request = parse_bridge_request(line);
        if (!request.ok()) {
            send_line(bridge_reply(request.id, fail(request.error)));
            return;
        }
        const auto id = request.id;
        if (request.pick_folder) {
            send_line(bridge_reply(id, fail("the folder picker needs a person at the screen")));
            return;
        }
        window_->on_window_thread(
            [this, id, name = std::move(request.command), args = std::move(request.args)] {
                program_.command(name, args, [this, id](Result<Json> result) {
                    send_line(bridge_reply(id, result));
                });
            });
    }

    Program& program_;
    Win32Shell* window_;
    std::mutex write_mutex_;
    HANDLE client_ = nullptr;
};

// The shell the program sees: the window shell, with every event also sent to the pipe.
class AutomationShell : public Shell {
  public:
    AutomationShell(Shell& inner, std::shared_ptr<PipeServer> server)
        : inner_(inner), server_(std::move(server)) {}

    void show_main_window() override { inner_.show_main_window(); }
    // The window gets the event first; the pipe's copy goes nowhere when no client is connected.
    void emit(const std::string& event, const Json& payload) override {
        inner_.emit(event, payload);
        server_->send_line(bridge_event(event, payload));
    }
    void open_folder(const std::filesystem::path& folder) override { inner_.open_folder(folder); }
    Status build_tray(const std::vector<TrayEntry>& entries,
                      std::function<void(const std::string& id)> on_choice,
                      std::function<void()> on_activate) override {
        return inner_.build_tray(entries, std::move(on_choice), std::move(on_activate));
    }
    void set_tray_text(const std::string& id, const std::string& text) override {
        inner_.set_tray_text(id, text);
    }
    void set_tray_enabled(const std::string& id, bool enabled) override {
        inner_.set_tray_enabled(id, enabled);
    }
    void set_tray_icon(const std::string& form) override { inner_.set_tray_icon(form); }
    void notify(const std::string& title, const std::string& body, bool problem) override {
        inner_.notify(title, body, problem);
    }
    void quit(int code) override { inner_.quit(code); }

  private:
    Shell& inner_;
    std::shared_ptr<PipeServer> server_;
};

// A token's information of `kind`, as the system writes it; empty when it cannot be read.
std::vector<BYTE> token_information(HANDLE token, TOKEN_INFORMATION_CLASS kind) {
    DWORD size = 0;
    // This call is meant to fail: with no buffer it only reports the size needed. The structure
    // read next holds pointers into the same buffer, so a caller must keep the vector while it
    // uses a SID from it.
    GetTokenInformation(token, kind, nullptr, 0, &size);
    std::vector<BYTE> out(size);
    if (size == 0 || !GetTokenInformation(token, kind, out.data(), size, &size)) {
        return {};
    }
    return out;
}

// The integrity level's RID (SECURITY_MANDATORY_HIGH_RID for an elevated token).
std::optional<DWORD> integrity_level(HANDLE token) {
    auto label = token_information(token, TokenIntegrityLevel);
    if (label.empty()) {
        return std::nullopt;
    }
    PSID sid = reinterpret_cast<TOKEN_MANDATORY_LABEL*>(label.data())->Label.Sid;
    if (!IsValidSid(sid) || *GetSidSubAuthorityCount(sid) == 0) {
        return std::nullopt;
    }
    // The level is the SID's last part: S-1-16-12288 has one sub-authority, so index 0 gives
    // 12288, the high level.
    return *GetSidSubAuthority(sid, *GetSidSubAuthorityCount(sid) - 1u);
}

} // namespace

// Admits a token of the same user whose integrity level is at least this process's own; anything
// that cannot be read means no. With this process at 12288 (high), a client at 8192 (medium) is
// refused, while the reverse is admitted.
bool admits_client_token(HANDLE token) {
    HANDLE own_handle = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &own_handle)) {
        return false;
    }
    platform::Handle own(own_handle);
    auto own_user = token_information(own.get(), TokenUser);
    auto user = token_information(token, TokenUser);
    auto own_level = integrity_level(own.get());
    auto level = integrity_level(token);
    if (own_user.empty() || user.empty() || !own_level || !level) {
        return false;
    }
    const auto& mine = reinterpret_cast<TOKEN_USER*>(own_user.data())->User;
    const auto& theirs = reinterpret_cast<TOKEN_USER*>(user.data())->User;
    // A SID marked deny-only can only take access away, so a matching user in that state does not
    // count.
    return EqualSid(mine.Sid, theirs.Sid) &&
           (theirs.Attributes & SE_GROUP_USE_FOR_DENY_ONLY) == 0 && *level >= *own_level;
}

// Goes from the pipe to the client's process id, its process and that process's token; a failure
// at any step refuses the client.
bool admits_pipe_client(HANDLE pipe) {
    ULONG pid = 0;
    if (!GetNamedPipeClientProcessId(pipe, &pid)) {
        return false;
    }
    platform::Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    HANDLE token = nullptr;
    if (!process.valid() || !OpenProcessToken(process.get(), TOKEN_QUERY, &token)) {
        return false;
    }
    platform::Handle client(token);
    return admits_client_token(client.get());
}

HANDLE make_automation_pipe(const wchar_t* name) {
    platform::PrivateSecurity security(
        platform::PrivateSecurity::Kind::CurrentUserAndAdministrators);
    if (!security.valid()) {
        return nullptr;
    }
    // Creation fails when a pipe of this name already exists, so the program never joins one that
    // another process made. In byte mode the newlines, not the separate writes, mark where a
    // message ends.
    HANDLE pipe = CreateNamedPipeW(
        name, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
        kBufferSize, kBufferSize, 0, security.attributes());
    return pipe == INVALID_HANDLE_VALUE ? nullptr : pipe;
}

std::unique_ptr<Shell> start_automation_pipe(Shell& shell, Program& program) {
    // The shell passed in must be the Win32Shell itself: the cast gives null for any other kind,
    // and commands are posted through this pointer.
    auto server = std::make_shared<PipeServer>(program, dynamic_cast<Win32Shell*>(&shell));
    // The thread and the returned shell share ownership of the server, so it stays alive while
    // either still uses it.
    std::thread([server] { server->serve(); }).detach();
    return std::make_unique<AutomationShell>(shell, server);
}

} // namespace tarvik::win32
