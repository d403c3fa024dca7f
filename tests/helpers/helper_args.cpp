// Prints its arguments, one per line, as hex bytes; then the value of TARVIK_PROBE, and what
// standard input held.
#include <cstdio>
#include <cstdlib>
#include <string>
int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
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
