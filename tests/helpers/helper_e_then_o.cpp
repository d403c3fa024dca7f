/*
 * Writes one letter to each output, error output first, and fails.
 */
#include <cstdio>
int main() {
    std::fputs("E", stderr);
    std::fputs("O", stdout);
    return 1;
}
