// Prints its arguments, one per line, as hex bytes; then the value of TARVIK_PROBE, and what
// standard input held.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <shellapi.h>
#endif

namespace {

// The arguments as UTF-8 (on Windows as the system splits the wide command line).
std::vector<std::string> arguments(int argc, char** argv) {
    std::vector<std::string> out;
#ifdef _WIN32
    (void)argc;
    (void)argv;
    int n = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
    for (int i = 1; i < n; ++i) {
        int len = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
        std::string a(len > 0 ? len - 1 : 0, '\0');
        WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, a.data(), len, nullptr, nullptr);
        out.push_back(a);
    }
    LocalFree(wide);
    _setmode(_fileno(stdout), _O_BINARY);
#else
    for (int i = 1; i < argc; ++i) {
        out.push_back(argv[i]);
    }
#endif
    return out;
}

} // namespace

int main(int argc, char** argv) {
    for (const auto& a : arguments(argc, argv)) {
        std::printf("arg:");
        for (unsigned char c : a) {
            std::printf("%02x", c);
        }
        std::printf("\n");
    }
    const char* probe = std::getenv("TARVIK_PROBE");
    std::printf("probe:%s\n", probe ? probe : "(unset)");
    int c = std::getchar();
    std::printf("stdin:%s\n", c == EOF ? "eof" : "data");
    return 0;
}
