// Carries lines between its standard input and output and the program's automation pipe, so
// a test outside Wine can speak to the Windows executable: what comes in on standard input
// goes to the pipe, what the pipe says goes to standard output.
// Usage: pipe_relay.exe [PIPE] (default: the program's automation pipe). Waits up to 180 s for
// the pipe to appear; exits with 0 when either side closes, 1 when the pipe never came.
#include <windows.h>

#include <string>
#include <thread>

namespace {

const wchar_t kDefaultPipe[] = L"\\\\.\\pipe\\com.tarvik.dbserver.automation";

HANDLE open_pipe(const wchar_t* name) {
    for (int i = 0; i < 1800; ++i) {
        HANDLE h = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            return h;
        }
        if (GetLastError() == ERROR_PIPE_BUSY) {
            WaitNamedPipeW(name, 100);
        } else {
            Sleep(100);
        }
    }
    return INVALID_HANDLE_VALUE;
}

bool overlapped_io(HANDLE pipe, bool write, char* data, DWORD size, DWORD& done) {
    OVERLAPPED op{};
    op.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    BOOL started = write ? WriteFile(pipe, data, size, nullptr, &op)
                         : ReadFile(pipe, data, size, nullptr, &op);
    bool ok = (started || GetLastError() == ERROR_IO_PENDING) &&
              GetOverlappedResult(pipe, &op, &done, TRUE);
    CloseHandle(op.hEvent);
    return ok;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    const wchar_t* name = argc > 1 ? argv[1] : kDefaultPipe;
    HANDLE pipe = open_pipe(name);
    if (pipe == INVALID_HANDLE_VALUE) {
        fprintf(stderr, "pipe_relay: no pipe (error %lu)\n", GetLastError());
        return 1;
    }
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    std::thread([pipe, in] {
        char buffer[4096];
        DWORD got = 0;
        while (ReadFile(in, buffer, sizeof buffer, &got, nullptr) && got > 0) {
            DWORD sent = 0;
            if (!overlapped_io(pipe, true, buffer, got, sent)) {
                break;
            }
        }
        ExitProcess(0);
    }).detach();
    char buffer[4096];
    DWORD got = 0;
    while (overlapped_io(pipe, false, buffer, sizeof buffer, got) && got > 0) {
        DWORD written = 0;
        if (!WriteFile(out, buffer, got, &written, nullptr)) {
            break;
        }
    }
    ExitProcess(0);
}
