/*
 * Prints blank-padded text on standard output only, then fails with code 2.
 */
#include <cstdio>
int main() {
    std::fputs("   boom\r\n", stdout);
    return 2;
}
