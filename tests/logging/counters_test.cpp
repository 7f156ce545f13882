// The exported profiler counter classes: their members, and that the shared
// library exports them.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <type_traits>

#include "qvmpi/profiler_counters.hpp"

namespace {

// The fixture has no members; it exists so that the typed suite can run its one test once for each
// counter type in the list below.
template <class Counter>
class Counters : public ::testing::Test {};

using CounterTypes = ::testing::Types<svCallCount, svHitCount, svPointCount>;
TYPED_TEST_SUITE(Counters, CounterTypes);

template <class Counter>
std::string dumped(const Counter& counter) {
    std::ostringstream out;
    counter.Dump(out);
    return out.str();
}

// Declared without a general body on purpose of the specializations below: a counter type added to
// CounterTypes without its own label breaks the build instead of being tested against a wrong
// text.
template <class Counter>
const char* label();
template <>
const char* label<svCallCount>() {
    return "Call Count: ";
}
template <>
const char* label<svHitCount>() {
    return "Hit Count: ";
}
template <>
const char* label<svPointCount>() {
    return "Hit Count: ";
}

TYPED_TEST(Counters, HoldOneCountAndNothingElse) {
    static_assert(sizeof(TypeParam) == sizeof(std::uint64_t), "a counter is its count");
    static_assert(!std::is_polymorphic<TypeParam>::value, "no virtual members");

    TypeParam zero;
    EXPECT_EQ(static_cast<std::uint64_t>(zero), 0u);
    // The largest 64-bit value, 2^64 - 1, would be cut or turn negative if the count passed
    // through a narrower or signed type on its way in or out.
    TypeParam big(18446744073709551615ull);
    EXPECT_EQ(static_cast<std::uint64_t>(big), 18446744073709551615ull);

    TypeParam counter;
    TypeParam& self = (counter = 42);
    EXPECT_EQ(&self, &counter);
    EXPECT_EQ(static_cast<std::uint64_t>(counter), 42u);
    TypeParam copy;
    EXPECT_EQ(&(copy = counter), &copy);
    EXPECT_EQ(static_cast<std::uint64_t>(copy), 42u);

    // The blank after the number belongs to the dump, so a counter holding 42 gives its label and
    // then "42 ".
    EXPECT_EQ(dumped(counter), std::string(label<TypeParam>()) + "42 ");
    EXPECT_EQ(dumped(big), std::string(label<TypeParam>()) + "18446744073709551615 ");
    counter.Reset();
    EXPECT_EQ(static_cast<std::uint64_t>(counter), 0u);
    EXPECT_EQ(dumped(counter), std::string(label<TypeParam>()) + "0 ");
}

TEST(CounterExports, TheSharedLibraryExportsEveryMember) {
    void* library = dlopen(QVMPI_GATEWAY_LIBRARY, RTLD_LAZY | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    // The number in front of each name is its length, as the Itanium C++ name mangling needs it:
    // svHitCount has 10 characters, hence "10svHitCount".
    for (const char* cls : {"11svCallCount", "10svHitCount", "12svPointCount"}) {
        const std::string c = cls;
        const std::string name = c.substr(2);
        // In order: the default constructor, the constructor from unsigned long, assignment from
        // unsigned long, copy assignment, the const conversion to unsigned long, Reset() and the
        // const Dump(std::ostream&). The "m" code stands for unsigned long, so a changed parameter
        // type changes the symbol and fails here.
        for (const std::string& symbol :
             {"_ZN" + c + "C1Ev", "_ZN" + c + "C1Em", "_ZN" + c + "aSEm", "_ZN" + c + "aSERKS_", "_ZNK" + c + "cvmEv",
              "_ZN" + c + "5ResetEv", "_ZNK" + c + "4DumpERSo"}) {
            EXPECT_NE(dlsym(library, symbol.c_str()), nullptr) << symbol;
        }
    }
    // Left loaded: the library's process-wide registries live until the end.
}

}  // namespace
