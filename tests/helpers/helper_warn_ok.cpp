#include <cstdio>
int main() {
    std::fputs("  careful\n", stderr);
    std::fputs("done\n", stdout);
    return 0;
}
