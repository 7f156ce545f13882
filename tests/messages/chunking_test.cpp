// The cutting of data into data messages of at most 2^30 - 1 bytes, checked
// on the message list alone over a fake address range (nothing is allocated
// or touched).
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "messages/detail/payloads.hpp"

namespace {

using namespace Tavrix::QvMPI;

// A payload that lists whatever it is told, to look at addMessages alone.
class ListingPayload : public DefaultPayload {
public:
    using DefaultPayload::addMessages;
    kyArray* getArray() override { return nullptr; }
};

template <typename T>
struct Chunking : testing::Test {};

using ElementTypes =
    testing::Types<signed char, unsigned char, short, unsigned short, int, unsigned int, float, double>;
TYPED_TEST_SUITE(Chunking, ElementTypes);

// Elements per full data message, as peers cut them.
std::uint64_t expectedChunk(std::size_t elementSize) {
    switch (elementSize) {
        case 1:
            return 1073741823u;
        case 2:
            return 536870911u;
        case 4:
            return 268435455u;
        default:
            return 134217727u;
    }
}

TYPED_TEST(Chunking, MessagesCoverTheRangeInFullChunksThenTheRest) {
    using T = TypeParam;
    const std::uint64_t c = expectedChunk(sizeof(T));
    ASSERT_EQ(chunkElements<T>(), c);
    ASSERT_LE(c * sizeof(T), (1u << 30) - 1);
    ASSERT_GT((c + 1) * sizeof(T), (1u << 30) - 1);

    // A made-up address: the messages only record it.
    T* base = reinterpret_cast<T*>(std::uintptr_t(1) << 44);
    const MPI_Datatype datatype = DefaultMessageImpl<T>(nullptr, 0).getDatatype();
    for (std::uint64_t n : {std::uint64_t(0), std::uint64_t(1), c - 1, c, c + 1, 2 * c, 2 * c + 1, 5 * c + 3}) {
        ListingPayload payload;
        payload.addMessages(base, n);
        const std::uint64_t expectedMessages = (n + c - 1) / c;
        ASSERT_EQ(payload.getNumMessages(), expectedMessages) << "n = " << n;
        std::uint64_t covered = 0;
        for (std::uint64_t i = 0; i < expectedMessages; ++i) {
            std::shared_ptr<Message> message = payload.getMessage(i);
            const std::uint64_t expectedCount = i + 1 < expectedMessages ? c : n - c * (expectedMessages - 1);
            EXPECT_EQ(std::uint64_t(message->getCount()), expectedCount) << "n = " << n << ", message " << i;
            EXPECT_EQ(message->getData(), static_cast<void*>(base + covered)) << "n = " << n << ", message " << i;
            EXPECT_EQ(message->getDatatype(), datatype);
            EXPECT_LE(message->getByteCount(), (1 << 30) - 1);
            covered += std::uint64_t(message->getCount());
        }
        EXPECT_EQ(covered, n);
        EXPECT_THROW(payload.getMessage(expectedMessages), std::out_of_range);
    }
}

}  // namespace
