#include <cstdio>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif
int main() {
#ifdef _WIN32
    _setmode(_fileno(stdout), _O_BINARY); // line feeds as written, as on other systems
    _setmode(_fileno(stderr), _O_BINARY);
#endif
    std::fputs("  careful\n", stderr);
    std::fputs("done\n", stdout);
    return 0;
}
