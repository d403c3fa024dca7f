/*
 * Tells through a named mutex whether an earlier process runs, then finds that process by its
 * window class and talks to it with registered messages.
 */
#include "shell/win32/single_instance.hpp"

#include "shell/win32/win32_shell.hpp"

namespace tarvik::win32 {

SingleInstance::SingleInstance() {
    mutex_ = CreateMutexW(nullptr, FALSE, kInstanceMutex);
    // GetLastError is read right after the create call, before another call can replace it. A
    // mutex that could not be made counts as no other process.
    another_ = mutex_ != nullptr && GetLastError() == ERROR_ALREADY_EXISTS;
}

SingleInstance::~SingleInstance() {
    if (mutex_ != nullptr) {
        CloseHandle(mutex_);
    }
}

bool SingleInstance::hand_over() const {
    // The first process may still be starting: its window comes a moment after its mutex.
    for (int i = 0; i < 100; ++i) {
        HWND first = FindWindowW(kWindowClass, nullptr);
        if (first != nullptr) {
            DWORD pid = 0;
            GetWindowThreadProcessId(first, &pid);
            AllowSetForegroundWindow(pid); // so the first one may take the focus
            return PostMessageW(first, show_request_message(), 0, 0) != 0;
        }
        Sleep(50);
    }
    return false;
}

bool SingleInstance::ask_to_quit(DWORD wait_ms) const {
    HWND first = FindWindowW(kWindowClass, nullptr);
    if (first == nullptr) {
        return true;
    }
    DWORD pid = 0;
    GetWindowThreadProcessId(first, &pid);
    // Opened before the request is posted, so the wait is on this very process even if it ends at
    // once.
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process == nullptr) {
        return false;
    }
    bool ended = PostMessageW(first, quit_request_message(), 0, 0) != 0 &&
                 WaitForSingleObject(process, wait_ms) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
}

} // namespace tarvik::win32
