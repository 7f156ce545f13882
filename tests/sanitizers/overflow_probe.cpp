// Overflows a signed integer on purpose: in the sanitiser build,
// UndefinedBehaviorSanitizer must stop the program with a report.
#include <climits>
#include <cstdio>
#include <cstdlib>

int main(int argc, char**) {
    volatile int value = INT_MAX - 1 + argc;  // INT_MAX, unknown to the compiler
    const int overflowed = value + 1;
    std::printf("%d\n", overflowed);
    return 0;
}
