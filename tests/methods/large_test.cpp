// A uint8 array of 2^30 elements (one byte more than a data message holds)
// between two labs, in both method sets, checked byte for byte: once, and
// twice to the same lab in one send.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "checking/checking.hpp"
#include "qvmpi/refhost.hpp"
#include "tests/support/mpi_test.hpp"

namespace {

using namespace Tavrix::QvMPI;

constexpr kySize kElements = kySize(1) << 30;

std::uint8_t patternAt(kySize i) { return static_cast<std::uint8_t>((i * 2654435761u) >> 13); }

qvhost::Array patterned() {
    qvhost::Array data = qvhost::Array::numeric(kyUINT8_CLASS, {1, kElements});
    std::uint8_t* bytes = data.data<std::uint8_t>();
    for (kySize i = 0; i < kElements; ++i) bytes[i] = patternAt(i);
    return data;
}

void expectPatterned(const qvhost::Array& got) {
    ASSERT_EQ(got.classId(), kyUINT8_CLASS);
    ASSERT_EQ(got.numel(), kElements);
    const std::uint8_t* bytes = got.data<std::uint8_t>();
    kySize mismatches = 0;
    kySize first = kElements;
    for (kySize i = 0; i < kElements; ++i) {
        if (bytes[i] != patternAt(i)) {
            if (mismatches++ == 0) first = i;
        }
    }
    EXPECT_EQ(mismatches, 0u) << "first at byte " << first;
}

// Lab 1 sends to lab 2 the destinations' list of times; lab 2 receives that
// many copies.
void sendAndCheck(const std::vector<int>& destinations) {
    const int me = qvtest::labIndex();
    for (int polling : {0, 1}) {
        SCOPED_TRACE(polling ? "polling" : "blocking");
        setDeadlockDetectionDisabled(polling ? 0 : 1);
        if (me == 1) {
            qvhost::labSend(patterned(), destinations, 1);
        } else if (me == 2) {
            for (std::size_t copy = 0; copy < destinations.size(); ++copy) {
                SCOPED_TRACE(copy);
                expectPatterned(qvhost::labReceive(1, 1).data);
            }
        }
        setDeadlockDetectionDisabled(1);
        qvtest::worldBarrier();
    }
}

TEST(LargeTransfer, GigabyteOfUint8) {
    QVTEST_REQUIRE_LABS(2);
    sendAndCheck({2});
}

// Two data messages to the same lab twice: each copy must get its own.
TEST(LargeTransfer, RepeatedDestinationGetsTwoIntactCopies) {
    QVTEST_REQUIRE_LABS(2);
    sendAndCheck({2, 2});
}

}  // namespace
