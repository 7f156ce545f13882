// Header messages: the byte layout of the three header kinds, the zeroing of
// every word that carries no field, and the bounds of the field accessors.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>

#include "host/ut.hpp"
#include "messages/detail/message_impl.hpp"
#include "messages/messages.hpp"
#include "qvmpi/refhost.hpp"
#include "tests/messages/transfer_support.hpp"

namespace {

using namespace Tavrix::QvMPI;
using qvhost::Array;
using qvtest::word;
using qvtest::word64;

// Leaves dirty memory where the next header buffer is likely to come from, so
// that a header that is not cleared shows stale bytes.
void dirtyTheAllocator() {
    void* blocks[4];
    for (void*& block : blocks) {
        // Each block has the size of a header, 128 words of 4 bytes, so an allocator that reuses
        // freed blocks by size can hand one back for it.
        block = utMallocWithCheck(kHeaderWords * 4);
        std::memset(block, 0xA5, kHeaderWords * 4);
    }
    // The blocks are freed only once all four are filled. Freeing each in the first loop could
    // dirty the same block four times.
    for (void* block : blocks) {
        utFree(block);
    }
}

// Every word of the 128 not in fieldWords is zero.
void expectOtherWordsZero(const Message& header, const std::set<int>& fieldWords) {
    // The loop runs over the whole buffer and not up to getCount(), so stale words behind the
    // counted ones are found too.
    for (int i = 0; i < kHeaderWords; ++i) {
        if (fieldWords.count(i) == 0) {
            EXPECT_EQ(word(header, i), 0u) << "word " << i;
        }
    }
}

// The value is a multiple of 1/16, which a double holds exactly, so comparing with EXPECT_EQ needs
// no tolerance.
TEST(HeaderLayout, ScalarHeaderCarriesTheDoubleAtByteFour) {
    dirtyTheAllocator();
    Array value = Array::scalar(-1234.5625);
    qvtest::Packed packed = qvtest::pack(value);

    ASSERT_EQ(packed.header->getCount(), 5);
    EXPECT_EQ(packed.header->getDatatype(), MPI_UNSIGNED);
    EXPECT_EQ(packed.header->getByteCount(), 20);
    EXPECT_EQ(word(*packed.header, 0), 15u);
    double carried;
    // Byte 4 is not a multiple of 8, so the double is copied out bytewise rather than read through
    // a double pointer, which would need alignment.
    std::memcpy(&carried, static_cast<const unsigned char*>(packed.header->getData()) + 4, 8);
    EXPECT_EQ(carried, -1234.5625);
    // Words 1 and 2 are the two halves of the double. Words 3 and 4 are inside the count of 5 but
    // carry nothing, so they must be zero.
    expectOtherWordsZero(*packed.header, {0, 1, 2});
    EXPECT_EQ(packed.payload->getNumMessages(), 0u);
}

// The fixed part takes 16 words and each dimension a 64-bit value, that is two words. The three
// dimensions 2, 3 and 4 therefore start at words 16, 18 and 20 and bring the count to 22.
TEST(HeaderLayout, NumericDataHeaderCarriesClassAndDimensions) {
    dirtyTheAllocator();
    Array value = Array::numeric(kyINT16_CLASS, {2, 3, 4});
    qvtest::Packed packed = qvtest::pack(value);

    ASSERT_EQ(packed.header->getCount(), 16 + 2 * 3);
    EXPECT_EQ(packed.header->getByteCount(), 4 * (16 + 2 * 3));
    EXPECT_EQ(word(*packed.header, 0), 7u);
    EXPECT_EQ(word64(*packed.header, 4), 3u);
    EXPECT_EQ(word(*packed.header, 8), 10u);
    // Word 12 tells real from complex and is zero for this real array.
    EXPECT_EQ(word(*packed.header, 12), 0u);
    EXPECT_EQ(word64(*packed.header, 16), 2u);
    EXPECT_EQ(word64(*packed.header, 18), 3u);
    EXPECT_EQ(word64(*packed.header, 20), 4u);
    // The odd words 5, 17, 19 and 21 are the upper halves of 64-bit fields. They are excused here
    // because word64 has already checked them with their lower halves.
    expectOtherWordsZero(*packed.header, {0, 4, 5, 8, 16, 17, 18, 19, 20, 21});
}

// 16 + 2 * 55 gives 126 words, so the longest raw header still leaves two words of the buffer
// unused.
TEST(HeaderLayout, NumericDataHeaderWithFiftyFiveDimensionsTakes126Words) {
    dirtyTheAllocator();
    Array value = Array::numeric(kyDOUBLE_CLASS, qvtest::manyDims(55));
    // Checked first, because an array that had lost dimensions on creation would make the header
    // counts below fail for a reason unrelated to packing.
    ASSERT_EQ(value.dims().size(), 55u);
    qvtest::Packed packed = qvtest::pack(value);

    ASSERT_EQ(word(*packed.header, 0), 7u);
    EXPECT_EQ(packed.header->getCount(), 126);
    EXPECT_EQ(word64(*packed.header, 4), 55u);
    EXPECT_EQ(word(*packed.header, 8), 6u);
    for (int i = 0; i < 54; ++i) {
        EXPECT_EQ(word64(*packed.header, 16 + 2 * i), 1u) << "dimension " << i;
    }
    // The last dimension fills words 124 and 125. It is 2 where the others are 1, so a header cut
    // short or shifted by one dimension shows up.
    EXPECT_EQ(word64(*packed.header, 16 + 2 * 54), 2u);
    // These two words lie behind the count but still in the buffer, and must have been cleared as
    // well.
    EXPECT_EQ(word(*packed.header, 126), 0u);
    EXPECT_EQ(word(*packed.header, 127), 0u);
}

TEST(HeaderLayout, SerialisedHeaderCarriesTheStreamLength) {
    dirtyTheAllocator();
    Array value = Array::string("a character array travels serialised");
    qvtest::Packed packed = qvtest::pack(value);

    ASSERT_EQ(packed.header->getCount(), 8);
    EXPECT_EQ(word(*packed.header, 0), 13u);
    // The array is serialised a second time, independently of the payload, to learn the length
    // that the header must announce.
    Array stream(kySerialize(value.get()));
    EXPECT_EQ(word64(*packed.header, 4), stream.numel());
    std::uint64_t listed = 0;
    // The byte counts are summed over all messages, so the check holds however many pieces the
    // stream is cut into.
    for (std::uint64_t i = 0; i < packed.payload->getNumMessages(); ++i) {
        EXPECT_EQ(packed.payload->getMessage(i)->getDatatype(), MPI_UNSIGNED_CHAR);
        listed += std::uint64_t(packed.payload->getMessage(i)->getByteCount());
    }
    EXPECT_EQ(listed, stream.numel());
    expectOtherWordsZero(*packed.header, {0, 4, 5});
}

TEST(HeaderMessage, NewHeaderIsZeroed128UnsignedWords) {
    dirtyTheAllocator();
    std::shared_ptr<Message> header = newHeaderMessage();
    EXPECT_EQ(header->getCount(), 128);
    EXPECT_EQ(header->getDatatype(), MPI_UNSIGNED);
    EXPECT_EQ(header->getByteCount(), 512);
    // The empty set excuses no word, so all 128 must be zero although the allocator was dirtied
    // just before.
    expectOtherWordsZero(*header, {});
}

// A count outside the buffer is clamped, not stored: 129 becomes 128 and MPI_UNDEFINED becomes 0.
// Code that walks the counted words can thus never leave the 512 bytes.
TEST(HeaderMessage, CountStaysWithinTheBuffer) {
    std::shared_ptr<Message> header = newHeaderMessage();
    header->setCount(20);
    EXPECT_EQ(header->getCount(), 20);
    header->setCount(129);
    EXPECT_EQ(header->getCount(), 128);
    // What MPI_Get_count reports for a message that is not whole words.
    header->setCount(MPI_UNDEFINED);
    EXPECT_EQ(header->getCount(), 0);
    EXPECT_EQ(header->getByteCount(), 0);
}

// A reused header is zero again in every word, however its last use wrote
// and counted them: a receive that failed (count left at the capacity), one
// that was not whole words, a count cut after writing beyond it, a packer's
// stores.
TEST(HeaderMessage, AReusedHeaderIsZeroWhateverItsLastUseWrote) {
    // wordsWritten is the number of words filled with 0xff from the front of the buffer, as a
    // receive would write them. count then does to the header's count, or to further words, what
    // that use would do.
    struct Use {
        const char* name;
        int wordsWritten;
        void (*count)(HeaderMessageImpl&);
    };
    // The cases differ in how far the dirty words reach past the final count. In "count cut twice"
    // 40 words are written and the count ends at 2, so clearing only the counted words would leave
    // words 2 to 39 dirty.
    const Use uses[] = {
        {"failed receive", kHeaderWords, [](HeaderMessageImpl&) {}},
        {"receive not whole words", 3, [](HeaderMessageImpl& h) { h.setWrittenCount(MPI_UNDEFINED); }},
        {"receive longer than the capacity", kHeaderWords, [](HeaderMessageImpl& h) { h.setWrittenCount(129); }},
        {"count cut after writing", kHeaderWords, [](HeaderMessageImpl& h) { h.setCount(5); }},
        {"count cut twice", 40, [](HeaderMessageImpl& h) { h.setCount(60); h.setWrittenCount(2); }},
        {"whole receive", 20, [](HeaderMessageImpl& h) { h.setWrittenCount(20); }},
        {"stores beyond the count", 0,
         [](HeaderMessageImpl& h) {
             // The stores fill words 100 to 101 and 120 to 123 while the count ends at 4. The
             // header has to remember how far its stores reached, since neither the count nor a
             // receive tells it.
             h.store<std::uint64_t>(100, ~std::uint64_t(0));
             const std::uint64_t dims[2] = {~std::uint64_t(0), 1};
             h.store(120, dims, 2);
             h.setWrittenCount(4);
         }},
    };
    for (const Use& use : uses) {
        std::shared_ptr<HeaderMessageImpl> header = takeHeaderMessage();
        // The plain pointer keeps no ownership and serves only to compare addresses after the
        // header has been given back.
        HeaderMessageImpl* used = header.get();
        std::memset(header->getData(), 0xff, std::size_t(use.wordsWritten) * 4);
        use.count(*header);
        // The only owner must let go before the next take. A header still held would not be handed
        // out again, and the test would look at a different one.
        header.reset();
        header = takeHeaderMessage();
        // Without the same address the zero check below would say nothing about reuse, since a new
        // header is zero anyway.
        ASSERT_EQ(header.get(), used) << use.name << ": the header is taken again";
        EXPECT_EQ(header->getCount(), kHeaderWords) << use.name;
        for (int i = 0; i < kHeaderWords; ++i) EXPECT_EQ(word(*header, i), 0u) << use.name << ", word " << i;
    }
}

// A lease lends the kept header, cleared, and only while nothing else holds
// or borrows it: a lease inside another, or takeHeaderMessage meanwhile,
// gets a header of its own, and an owner copied from a lease (as a request
// abandoned with its buffers keeps one) keeps that header, words and all,
// out of every later lease.
TEST(HeaderMessage, ALeasedHeaderIsLentOnlyWhenFreeAndComesBackZero) {
    // memset uses the low byte of value, so 0x11 makes every word 0x11111111. The count is then
    // set to the full 128 words, which reports all of them as written.
    auto fill = [](HeaderMessageImpl& header, unsigned value) {
        std::memset(header.getData(), int(value), kHeaderWords * 4);
        header.setWrittenCount(kHeaderWords);
    };
    HeaderMessageImpl* kept = nullptr;
    {
        // The first lease finds out which header is the kept one and leaves it full of 0xff, so
        // that the next lease has something to clear.
        const HeaderLease lease;
        kept = &lease.get();
        fill(lease.get(), 0xff);
    }
    std::shared_ptr<Message> abandoned;
    {
        const HeaderLease outer;
        ASSERT_EQ(&outer.get(), kept) << "a free kept header is lent again";
        EXPECT_EQ(outer.get().getCount(), kHeaderWords);
        for (int i = 0; i < kHeaderWords; ++i) ASSERT_EQ(word(outer.get(), i), 0u) << "word " << i;
        fill(outer.get(), 0x11);
        {
            // Here the outer lease, the inner lease and the taken header are all alive and must be
            // three different headers. Each gets its own pattern, so a shared buffer would show
            // when the outer words are read again.
            const HeaderLease inner;
            EXPECT_NE(&inner.get(), kept);
            std::shared_ptr<HeaderMessageImpl> taken = takeHeaderMessage();
            EXPECT_NE(taken.get(), kept);
            EXPECT_NE(taken.get(), &inner.get());
            fill(inner.get(), 0x22);
            fill(*taken, 0x33);
        }
        EXPECT_EQ(word(outer.get(), 0), 0x11111111u) << "the lent header is left to its lease";
        EXPECT_EQ(word(outer.get(), kHeaderWords - 1), 0x11111111u);
        // The copied owner outlives the lease, so the kept header is still in use when this block
        // ends.
        abandoned = outer.owner();
    }
    {
        const HeaderLease next;
        EXPECT_NE(&next.get(), kept) << "a header still held is not lent";
        for (int i = 0; i < kHeaderWords; ++i) ASSERT_EQ(word(next.get(), i), 0u) << "word " << i;
    }
    EXPECT_EQ(abandoned.get(), kept);
    // The words must still be those of the outer lease: clearing the header for the next lease
    // while it was held would have destroyed them.
    for (int i = 0; i < kHeaderWords; ++i) ASSERT_EQ(word(*abandoned, i), 0x11111111u) << "word " << i;
    // Released, the held header is gone; the one kept in its place is lent.
    abandoned.reset();
    const HeaderLease after;
    // Only the words are checked and not the address, because freed memory may come back at the
    // same place and an address would prove nothing.
    for (int i = 0; i < kHeaderWords; ++i) ASSERT_EQ(word(after.get(), i), 0u) << "word " << i;
}

// The last argument chooses between storing and reading. A store returns the value stored, and a
// read ignores the value passed, which is why reading word 3 with 0 still gives -7.
TEST(HeaderFields, AccessorsStoreAndReadEveryWidth) {
    std::shared_ptr<Message> header = newHeaderMessage();
    EXPECT_EQ(headerField<std::int32_t>(header, 3, -7, true), -7);
    EXPECT_EQ(headerField<std::int32_t>(header, 3, 0, false), -7);
    EXPECT_EQ(headerField<std::uint64_t>(header, 5, 0x0123456789abcdefULL, true), 0x0123456789abcdefULL);
    EXPECT_EQ(word(*header, 5), 0x89abcdefu);  // low word first
    EXPECT_EQ(word(*header, 6), 0x01234567u);
    // Words 1 and 2 are free of the fields stored above, at word 3 and words 5 to 6, so no store
    // here overwrites another.
    EXPECT_EQ(headerField<double>(header, 1, 0.1, true), 0.1);
    EXPECT_EQ(headerField<double>(header, 1, 0.0, false), 0.1);

    const std::uint64_t dims[3] = {7, 0, 1ULL << 40};
    const std::uint64_t* stored = headerField(header, 16, dims, 3, true);
    // Word 16 is byte 64. The array form returns a pointer into the header's own buffer and not
    // the caller's array, so it is valid only as long as the header is.
    ASSERT_EQ(static_cast<const void*>(stored), static_cast<unsigned char*>(header->getData()) + 64);
    EXPECT_EQ(word64(*header, 16), 7u);
    EXPECT_EQ(word64(*header, 18), 0u);
    EXPECT_EQ(word64(*header, 20), 1ULL << 40);
    EXPECT_EQ(headerField(header, 16, nullptr, 3, false), stored);
}

TEST(HeaderFields, AccessorsReachOnlyTheWordsInTheCount) {
    // Both fields get non-zero values before the count is cut, so a zero or null result below
    // comes from the count and not from an empty word.
    std::shared_ptr<Message> header = newHeaderMessage();
    qvtest::setWord64(*header, 4, 99);
    qvtest::setWord64(*header, 16, 5);
    header->setCount(5);

    // Word 4 is inside, word 5 is not: a 64-bit field there is out of reach.
    EXPECT_EQ(headerField<std::int32_t>(header, 4, 0, false), 99);
    EXPECT_EQ(headerField<std::uint64_t>(header, 4, 0, false), 0u);
    // A refused store returns 0 and not the value passed, so the caller can tell that nothing was
    // written.
    EXPECT_EQ(headerField<std::uint64_t>(header, 4, 1, true), 0u);
    EXPECT_EQ(headerField<std::int32_t>(header, 5, 1, true), 0);
    EXPECT_EQ(word(*header, 5), 0u);
    EXPECT_EQ(headerField<std::int32_t>(header, -1, 1, true), 0);
    // Word 16 does hold a 5, but it is beyond the count of 5 words.
    EXPECT_EQ(headerField(header, 16, nullptr, 1, false), nullptr);
    const std::uint64_t values[2] = {1, 2};
    // Two 64-bit values from word 2 need words 2 to 5, and word 5 is outside. The store is refused
    // whole: word 2, which is inside, stays zero too.
    EXPECT_EQ(headerField(header, 2, values, 2, true), nullptr);
    EXPECT_EQ(word(*header, 2), 0u);
    // 2^62 values of 8 bytes are 2^65 bytes, which wraps to 0 in a 64-bit size. The bound check
    // must not depend on such a product.
    EXPECT_EQ(headerField(header, 0, nullptr, std::size_t(1) << 62, false), nullptr);
}

// An int has the size of a header word, so only the datatype tells this message from a header.
// Reads and stores both give 0, and the buffer keeps its 15.
TEST(HeaderFields, AccessorsLeaveOtherDatatypesAlone) {
    int buffer[8] = {15, 1, 2, 3, 4, 5, 6, 7};
    // The message works on the local buffer, which is declared first and so outlives it.
    std::shared_ptr<Message> message(new DefaultMessageImpl<int>(buffer, 8));
    EXPECT_EQ(headerField<std::int32_t>(message, 0, 99, true), 0);
    EXPECT_EQ(headerField<std::int32_t>(message, 0, 0, false), 0);
    EXPECT_EQ(buffer[0], 15);
}

// Shortening the count must change the byte count with it, since the byte count is derived from
// the elements counted and not from the three the buffer holds.
template <typename T>
void expectMessageType(MPI_Datatype datatype, std::int64_t elementSize) {
    T elements[3] = {};
    DefaultMessageImpl<T> message(elements, 3);
    EXPECT_EQ(message.getDatatype(), datatype);
    EXPECT_EQ(message.getByteCount(), 3 * elementSize);
    EXPECT_EQ(message.getData(), static_cast<void*>(elements));
    message.setCount(2);
    EXPECT_EQ(message.getCount(), 2);
    EXPECT_EQ(message.getByteCount(), 2 * elementSize);
}

// The handles are written as numbers and not as MPI names, so building against an MPI library with
// other handle values fails here.
TEST(DataMessages, EachElementTypeHasItsDatatypeAndSize) {
    // The handle values peers rely on.
    expectMessageType<signed char>(MPI_Datatype(0x4c000118), 1);
    expectMessageType<unsigned char>(MPI_Datatype(0x4c000102), 1);
    expectMessageType<short>(MPI_Datatype(0x4c000203), 2);
    expectMessageType<unsigned short>(MPI_Datatype(0x4c000204), 2);
    expectMessageType<int>(MPI_Datatype(0x4c000405), 4);
    expectMessageType<unsigned int>(MPI_Datatype(0x4c000406), 4);
    expectMessageType<float>(MPI_Datatype(0x4c00040a), 4);
    expectMessageType<double>(MPI_Datatype(0x4c00080b), 8);
}

// 2147483647 doubles are 17179869176 bytes, far more than 32 bits hold, so the product has to be
// formed in 64 bits. A null address will do because computing a size reads no element.
TEST(DataMessages, ByteCountOfTheLargestCountDoesNotOverflow) {
    double* farAway = nullptr;
    DefaultMessageImpl<double> message(farAway, 0x7fffffff);
    EXPECT_EQ(message.getByteCount(), std::int64_t(0x7fffffff) * 8);
}

}  // namespace
