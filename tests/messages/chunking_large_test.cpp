// The chunking boundaries on real arrays of a gigabyte, packed and unpacked:
// both sides must cut the data alike. Maps about 2 GiB of memory.
#include <gtest/gtest.h>

#include <cstdint>

#include "qvmpi/refhost.hpp"
#include "tests/messages/transfer_support.hpp"

namespace {

using qvhost::Array;

// The size is asserted before the loop, so a payload with too few messages ends the check here
// instead of being asked for an index past its list.
void expectCounts(const Tavrix::QvMPI::Payload& payload, const std::vector<std::int64_t>& counts) {
    ASSERT_EQ(payload.getNumMessages(), counts.size());
    for (std::size_t i = 0; i < counts.size(); ++i) {
        EXPECT_EQ(payload.getMessage(i)->getCount(), counts[i]) << "message " << i;
    }
}

struct LargeCase {
    kyClassID classId;
    kySize elements;
    std::vector<std::int64_t> counts;
};

TEST(ChunkingLarge, BothSidesCutGigabyteArraysAtTheSameBoundaries) {
    // A message holds at most 2^30 - 1 = 1073741823 bytes, so one uint8 more spills into a second
    // message. 134217727 doubles take 1073741816 bytes, and the next one would end at exactly
    // 2^30, so it travels alone.
    const LargeCase cases[] = {
        {kyUINT8_CLASS, 1073741823u, {1073741823}},
        {kyUINT8_CLASS, 1073741824u, {1073741823, 1}},
        {kyDOUBLE_CLASS, 134217728u, {134217727, 1}},
    };
    for (const LargeCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "class " << c.classId << ", " << c.elements << " elements");
        Array array = Array::numeric(c.classId, {1, c.elements});
        qvtest::Packed packed = qvtest::pack(array);
        expectCounts(*packed.payload, c.counts);
        EXPECT_EQ(packed.payload->getMessage(0)->getData(), kyGetData(array.get()));
        // Only the header is needed from here on, so the sending payload goes before the receiving
        // one is made.
        packed.payload.reset();
        std::shared_ptr<Tavrix::QvMPI::Payload> received =
            Tavrix::QvMPI::unpackHeader(qvtest::deliverHeader(*packed.header, qvtest::HeaderDelivery::PointToPoint));
        expectCounts(*received, c.counts);
        // The counts are all this test wants, so the payload is discarded rather than turned into
        // an array with getArray.
        received->discard();
    }
}

}  // namespace
