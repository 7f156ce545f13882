// Leaks one block on purpose: run in the sanitiser build, LeakSanitizer must
// report it, which shows that leak checking is on for the tests.
#include <cstdio>
#include <cstdlib>

int main() {
    [[maybe_unused]] void* volatile leaked = std::malloc(4242);
    leaked = nullptr;
    std::printf("leaked a block of 4242 bytes\n");
    return 0;
}
