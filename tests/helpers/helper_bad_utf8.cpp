/*
 * Prints bytes that are not valid UTF-8 and exits with 0.
 */
#include <cstdio>
int main() {
    // The literal is split because b is a hex digit and would join the escape.
    std::fputs("a\xff"
               "b\xc3",
               stdout);
    return 0;
}
