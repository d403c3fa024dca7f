// A program that answers on its input line by line, for the session tests:
// "echo TEXT" prints TEXT on standard output, "err TEXT" on error output, "env NAME" the
// variable's value, "priority" its own priority as the system reads it back, "hang" stops
// answering, "exit N" ends with code N. The end of its input ends it with code 0.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include "common/priority_text.hpp"
#endif

namespace {

// "class normal" / "class below-normal" / "class N" on Windows; elsewhere "nice N io C L":
// the niceness, then the I/O priority's class and level ("io - -" where there is none).
std::string own_priority() {
#ifdef _WIN32
    DWORD c = GetPriorityClass(GetCurrentProcess());
    if (c == NORMAL_PRIORITY_CLASS) {
        return "class normal";
    }
    if (c == BELOW_NORMAL_PRIORITY_CLASS) {
        return "class below-normal";
    }
    return "class " + std::to_string(c);
#else
    return tarvik::testing::priority_text(tarvik::testing::own_niceness(),
                                          tarvik::testing::own_io_priority());
#endif
}

} // namespace

int main() {
    char line[4096];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.pop_back();
        }
        if (text.rfind("echo ", 0) == 0) {
            std::printf("%s\n", text.c_str() + 5);
            std::fflush(stdout);
        } else if (text.rfind("err ", 0) == 0) {
            std::fprintf(stderr, "%s\n", text.c_str() + 4);
            std::fflush(stderr);
        } else if (text.rfind("env ", 0) == 0) {
            const char* value = std::getenv(text.c_str() + 4);
            std::printf("%s\n", value != nullptr ? value : "(unset)");
            std::fflush(stdout);
        } else if (text == "priority") {
            std::printf("%s\n", own_priority().c_str());
            std::fflush(stdout);
        } else if (text == "hang") {
            std::this_thread::sleep_for(std::chrono::minutes(10));
        } else if (text.rfind("exit ", 0) == 0) {
            return std::atoi(text.c_str() + 5);
        }
    }
    return 0;
}
