// Checks inside fuzz targets: a failed check prints what failed and aborts,
// which libFuzzer reports as a crash with the input that caused it (and the
// replay test as a failure).
#ifndef QVMPI_TESTS_FUZZ_FUZZ_SUPPORT_HPP
#define QVMPI_TESTS_FUZZ_FUZZ_SUPPORT_HPP

#include <cstdio>
#include <cstdlib>
#include <sstream>

// Prints the file, line and source text of a failed check to stderr, then aborts the process. One
// macro tests a condition; the other compares two values and prints both as well. Unlike assert,
// neither depends on NDEBUG, so the checks stay active in release builds. The do/while (0) wrapper
// makes each use a single statement, which also works in an if/else without braces.
#define QV_FUZZ_CHECK(condition)                                                               \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (0)

// Both types need operator<< besides ==. On failure a and b are evaluated a second time for the
// text, so arguments should have no side effects.
#define QV_FUZZ_CHECK_EQ(a, b)                                                                        \
    do {                                                                                              \
        if (!((a) == (b))) {                                                                          \
            std::ostringstream qvFuzzText;                                                            \
            qvFuzzText << (a) << "\n  differs from\n" << (b);                                         \
            std::fprintf(stderr, "%s:%d: check failed: %s == %s\n  %s\n", __FILE__, __LINE__, #a, #b, \
                         qvFuzzText.str().c_str());                                                   \
            std::abort();                                                                             \
        }                                                                                             \
    } while (0)

#endif
