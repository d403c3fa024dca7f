// Starts a child that keeps running (and keeps the inherited output handles open), then
// exits at once. With an argument it is that child: it sleeps for 20 seconds.
#ifdef _WIN32
#include <string>
#include <windows.h>
int main(int argc, char**) {
    if (argc > 1) {
        Sleep(20000);
        return 0;
    }
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring cmd = L"\"" + std::wstring(self) + L"\" child";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION pi{};
    CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "parent", 6, nullptr, nullptr);
    return 0;
}
#else
#include <cstdio>
#include <unistd.h>
int main(int argc, char**) {
    if (argc > 1) {
        sleep(20);
        return 0;
    }
    std::fputs("parent", stdout);
    std::fflush(stdout);
    if (fork() == 0) {
        sleep(20);
        _exit(0);
    }
    return 0;
}
#endif
