// Host memory of the reference host: arrays created without zero-filling
// (kyCreateUninitNumericArray), the alignment of data blocks and the caches
// of medium and large freed blocks behind data blocks, utMallocWithCheck and
// kySerialize.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qvmpi/refhost.hpp"
#include "tests/support/host_errors.hpp"

namespace {

using qvhost::Array;

using qvtest::errorIdOf;

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = std::size_t(1) << 20;
// The alignment checks take addresses modulo this value, and it is also the smallest size they
// expect to be aligned.
constexpr std::size_t kPage = 4096;

// The two caches, each with a block size it keeps.
struct CacheCase {
    const char* what;
    // A function rather than a stored state, so each call reads the counters as they are at that
    // moment. A state copied into the table would keep the counts from before the tests ran.
    qvhost::BlockCacheState (*state)();
    std::size_t bytes;
};
// Both sizes must lie well inside their cache's range, because the tests also ask for slightly
// smaller blocks and expect the same cache to serve them.
const CacheCase kCaches[] = {
    {"medium block", qvhost::mediumBlockCacheState, 256 * kKiB},
    {"large block", qvhost::largeBlockCacheState, 4 * kMiB},
};

// Sums both caches, so zero means that neither of them holds a freed block.
std::size_t keptBlocks() {
    return qvhost::mediumBlockCacheState().blocks + qvhost::largeBlockCacheState().blocks;
}

// Makes a 1-by-bytes uint8 array, so the element count is the byte count. The returned Array owns
// the block and frees it when destroyed, which is how the tests hand blocks to a cache.
Array uninitBytes(std::size_t bytes) {
    const kySize dims[2] = {1, bytes};
    return Array(kyCreateUninitNumericArray(2, dims, kyUINT8_CLASS, kyREAL));
}

// Leaves n freed blocks of `bytes` filled with 0xAB in the cache; their addresses.
std::vector<void*> leaveDirtyBlocks(std::size_t bytes, std::size_t n) {
    // All n arrays stay alive until the function returns. Freeing one inside the loop would let
    // the next request take the same block again, and the list could then repeat one address.
    std::vector<Array> arrays;
    std::vector<void*> blocks;
    for (std::size_t i = 0; i < n; ++i) {
        arrays.push_back(uninitBytes(bytes));
        blocks.push_back(kyGetData(arrays.back().get()));
        // Any non-zero filler would do: it makes allZero fail on a block that is reused without
        // being cleared.
        std::memset(blocks.back(), 0xAB, bytes);
    }
    // The arrays are destroyed on return, which frees the blocks. The addresses that come back are
    // for comparing with later allocations, not for reading through.
    return blocks;
}

void* leaveDirtyBlock(std::size_t bytes) { return leaveDirtyBlocks(bytes, 1)[0]; }

// Compares addresses and reads nothing behind them, so it may be given blocks that were already
// freed. It serves where several kept blocks have the same size and the order in which they are
// handed out is left open.
bool isOneOf(const void* block, const std::vector<void*>& blocks) {
    for (const void* candidate : blocks)
        if (candidate == block) return true;
    return false;
}

// Looks at raw bytes, not numbers: a double of -0.0 counts as non-zero because its sign bit is
// set. A length of zero gives true.
bool allZero(const void* data, std::size_t bytes) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < bytes; ++i)
        if (p[i] != 0) return false;
    return true;
}

// The caches are reached through free functions and outlive a single test, so blocks kept by one
// test would be counted by the next. Emptying them before and after makes each test start from
// zero blocks and leaves nothing behind.
class HostMemory : public ::testing::Test {
protected:
    void SetUp() override { qvhost::releaseCachedBlocks(); }
    void TearDown() override { qvhost::releaseCachedBlocks(); }
};

// Crosses the 12 classes with the 5 shapes, so 60 arrays are created and checked against sizes and
// dimensions written out by hand.
TEST_F(HostMemory, UninitialisedCreationHasClassDimensionsAndAWritableBlock) {
    struct Case {
        kyClassID classId;
        std::size_t elementSize;
    };
    const Case cases[] = {
        {kyDOUBLE_CLASS, 8}, {kySINGLE_CLASS, 4}, {kyINT8_CLASS, 1},    {kyUINT8_CLASS, 1},
        {kyINT16_CLASS, 2},  {kyUINT16_CLASS, 2}, {kyINT32_CLASS, 4},   {kyUINT32_CLASS, 4},
        {kyINT64_CLASS, 8},  {kyUINT64_CLASS, 8}, {kyLOGICAL_CLASS, 1}, {kyCHAR_CLASS, 2},
    };
    struct Shape {
        std::vector<kySize> given;
        // The dimensions the host should report, which can differ in number from those given: {7}
        // is padded to {7, 1}, and {5, 1, 1} shrinks to {5, 1}, but not below two dimensions.
        std::vector<kySize> expected;
    };
    // The last shape has 1048576 / 8 * 3 = 393216 elements, so its block runs from 384 KiB for
    // one-byte classes to 3 MiB for eight-byte ones.
    const Shape shapes[] = {
        {{2, 3, 4}, {2, 3, 4}}, {{5, 1, 1}, {5, 1}},  // trailing singletons dropped
        {{7}, {7, 1}},          {{0, 3}, {0, 3}},    {{1, kMiB / 8 * 3}, {1, kMiB / 8 * 3}},  // a large block
    };
    for (const Case& c : cases) {
        for (const Shape& shape : shapes) {
            SCOPED_TRACE(std::string(qvhost::describe(Array::numeric(c.classId, {1, 1}).get())) + ", " +
                         std::to_string(shape.given.size()) + " dims");
            Array array(kyCreateUninitNumericArray(shape.given.size(), shape.given.data(), c.classId, kyREAL));
            EXPECT_EQ(kyGetClassID(array.get()), c.classId);
            EXPECT_EQ(array.dims(), shape.expected);
            kySize count = 1;
            // The product starts at 1, and one zero dimension brings it to 0, as {0, 3} does.
            for (kySize size : shape.expected) count *= size;
            EXPECT_EQ(kyGetNumberOfElements(array.get()), count);
            EXPECT_FALSE(kyIsComplex(array.get()));
            EXPECT_FALSE(kyIsSparse(array.get()));
            EXPECT_EQ(kyGetImagData(array.get()), nullptr);
            // Checked before the empty shape is skipped, so a 0-by-3 array must have a non-null
            // data pointer too.
            ASSERT_NE(kyGetData(array.get()), nullptr);
            // The whole block is there and writable (the address sanitizer
            // catches a short one).
            const std::size_t bytes = count * c.elementSize;
            std::vector<unsigned char> pattern(bytes);
            // The bytes run 1, 8, 15 and so on. As 7 is odd, all 256 values appear before the
            // pattern repeats, so data shifted by a few bytes would not compare equal.
            for (std::size_t i = 0; i < bytes; ++i) pattern[i] = static_cast<unsigned char>(i * 7 + 1);
            // An empty vector's data() may be null, and memcpy must not be given a null pointer
            // even for zero bytes.
            if (bytes == 0) continue;
            std::memcpy(kyGetData(array.get()), pattern.data(), bytes);
            EXPECT_EQ(std::memcmp(kyGetData(array.get()), pattern.data(), bytes), 0);
        }
    }
}

TEST_F(HostMemory, UninitialisedComplexCreationZeroFillsTheImaginaryBlock) {
    const std::size_t bytes = 2 * kMiB;
    // One dirty block for each part: 2 MiB holds 262144 doubles, so the real and the imaginary
    // block are each exactly as large as a kept one.
    const std::vector<void*> dirty = leaveDirtyBlocks(bytes, 2);
    const kySize dims[2] = {1, bytes / 8};
    Array array(kyCreateUninitNumericArray(2, dims, kyDOUBLE_CLASS, kyCOMPLEX));
    ASSERT_TRUE(kyIsComplex(array.get()));
    ASSERT_NE(kyGetImagData(array.get()), nullptr);
    EXPECT_TRUE(isOneOf(kyGetData(array.get()), dirty));
    // This has to hold before the zero check means much, since memory fresh from the system often
    // reads as zeros anyway. The real block's contents are not checked, because uninitialised
    // creation promises nothing about them.
    ASSERT_TRUE(isOneOf(kyGetImagData(array.get()), dirty)) << "the imaginary block is not a reused one";
    EXPECT_TRUE(allZero(kyGetImagData(array.get()), bytes));
    std::memset(kyGetData(array.get()), 1, bytes);
}

TEST_F(HostMemory, UninitialisedCreationRefusesWhatZeroFilledCreationRefuses) {
    const kySize dims[2] = {2, 2};
    // 2^62 * 8 * 8 is 2^68, which wraps to 0 in 64 bits. A product computed without an overflow
    // check would pass for an empty array.
    const kySize huge[3] = {kySize(1) << 62, 8, 8};
    struct Case {
        const char* what;
        kySize numDims;
        const kySize* dims;
        kyClassID classId;
        kyComplexity complexity;
    };
    const Case cases[] = {
        {"cell class", 2, dims, kyCELL_CLASS, kyREAL},
        {"complex char", 2, dims, kyCHAR_CLASS, kyCOMPLEX},
        {"complex logical", 2, dims, kyLOGICAL_CLASS, kyCOMPLEX},
        {"overflowing size", 3, huge, kyUINT8_CLASS, kyREAL},
        {"missing dimension list", 2, nullptr, kyDOUBLE_CLASS, kyREAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The expected identifier is taken from the zero-filling function called with the same
        // arguments, so the two functions are held to the same refusals without the identifiers
        // being written here.
        const std::string expected =
            errorIdOf([&] { kyCreateNumericArray_730(c.numDims, c.dims, c.classId, c.complexity); });
        // Without this, two calls that both succeed would compare equal and the case would pass.
        ASSERT_NE(expected, "(no error)");
        EXPECT_EQ(errorIdOf([&] { kyCreateUninitNumericArray(c.numDims, c.dims, c.classId, c.complexity); }), expected);
    }
}

TEST_F(HostMemory, FreedBlockIsReusedForTheSameOrASlightlySmallerSize) {
    for (const CacheCase& cache : kCaches) {
        const std::size_t bytes = cache.bytes;
        struct Case {
            const char* what;
            std::size_t request;
            bool isReused;
        };
        // For the 256 KiB block, the request of 245760 bytes is close enough to reuse it, while
        // 174763 bytes would waste too much of it. The larger request exceeds the block by two
        // pages, more than rounding up to a page could cover.
        const Case cases[] = {
            {"same size", bytes, true},
            {"a sixteenth smaller", bytes - bytes / 16, true},
            {"a third smaller", bytes - bytes / 3, false},
            {"larger than the block", bytes + 2 * 4096, false},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(cache.what) + ", " + c.what);
            // The previous case's array has been destroyed by now and may have left its block
            // behind. Emptying the caches makes the next dirty block the only candidate.
            qvhost::releaseCachedBlocks();
            void* freed = leaveDirtyBlock(bytes);
            EXPECT_EQ(cache.state().blocks, 1u);
            Array again = uninitBytes(c.request);
            EXPECT_EQ(kyGetData(again.get()) == freed, c.isReused);
            // A reused block leaves the cache, so the count drops to 0. A block that was passed
            // over stays, and because it is still held the new array cannot have its address.
            EXPECT_EQ(cache.state().blocks, c.isReused ? 0u : 1u);
        }
    }
}

TEST_F(HostMemory, EachBlockSizeHasItsCache) {
    const qvhost::BlockCacheState medium = qvhost::mediumBlockCacheState();
    const qvhost::BlockCacheState large = qvhost::largeBlockCacheState();
    struct Case {
        std::size_t bytes;
        std::size_t medium;
        std::size_t large;
    };
    // The bounds are read from the caches themselves, so the table follows them. It expects
    // minBlockBytes to be inclusive, and half the large minimum to be still at least the medium
    // minimum.
    const Case cases[] = {
        {100, 0, 0},
        {medium.minBlockBytes / 2, 0, 0},
        {medium.minBlockBytes, 1, 0},
        {large.minBlockBytes / 2, 1, 0},
        {large.minBlockBytes - 64, 1, 0},
        {large.minBlockBytes, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bytes) + " bytes");
        qvhost::releaseCachedBlocks();
        utFree(utMallocWithCheck(c.bytes));
        EXPECT_EQ(qvhost::mediumBlockCacheState().blocks, c.medium);
        EXPECT_EQ(qvhost::largeBlockCacheState().blocks, c.large);
    }
    // Small arrays are kept whole by the array cache, not as blocks.
    qvhost::releaseCachedBlocks();
    { Array small = uninitBytes(medium.minBlockBytes / 2); }
    EXPECT_EQ(keptBlocks(), 0u);
}

// Blocks of a page up to below the large size start on a page boundary, so
// that MPI's copy between two labs' blocks is the fast one; the same holds
// for a reused block and for every way of creating one.
TEST_F(HostMemory, BlocksFromAPageToBelowTheLargeSizeArePageAligned) {
#if defined(_WIN32)
    GTEST_SKIP() << "blocks are the C library's as they come on Windows";
#else
    // The sizes with 8 added are not multiples of a page, so alignment cannot come from the size
    // alone.
    const std::size_t sizes[] = {kPage, kPage + 8, 16 * kKiB, 64 * kKiB + 8, 200 * kKiB, kMiB - 64};
    auto isAligned = [](const void* block) { return reinterpret_cast<std::uintptr_t>(block) % kPage == 0; };
    for (std::size_t bytes : sizes) {
        SCOPED_TRACE(std::to_string(bytes) + " bytes");
        for (int pass = 0; pass < 2; ++pass) {  // fresh, then reused
            const kySize dims[2] = {1, bytes};
            Array zeroed(kyCreateNumericArray_730(2, dims, kyUINT8_CLASS, kyREAL));
            Array uninit = uninitBytes(bytes);
            // The three blocks are alive together, so in each pass the three ways of creating one
            // get distinct blocks.
            void* buffer = utMallocWithCheck(bytes);
            EXPECT_TRUE(isAligned(kyGetData(zeroed.get())));
            EXPECT_TRUE(allZero(kyGetData(zeroed.get()), bytes));
            EXPECT_TRUE(isAligned(kyGetData(uninit.get())));
            EXPECT_TRUE(isAligned(buffer));
            // Dirties the blocks before they are freed at the end of the pass. If the second pass
            // builds its zeroed array over one of them, a skipped clearing shows up in allZero.
            std::memset(kyGetData(uninit.get()), 0xAB, bytes);
            std::memset(buffer, 0xCD, bytes);
            utFree(buffer);
        }
    }
#endif
}

TEST_F(HostMemory, ZeroFilledCreationOfAReusedBlockReadsAsZeros) {
    for (const CacheCase& cache : kCaches) {
        SCOPED_TRACE(cache.what);
        // Eight bytes less than the table's size is still a whole number of doubles: 262136 / 8 =
        // 32767 for the medium block.
        const std::size_t bytes = cache.bytes - 8;
        void* dirty = leaveDirtyBlock(bytes);
        const kySize dims[2] = {1, bytes / 8};
        Array zeroed(kyCreateNumericArray_730(2, dims, kyDOUBLE_CLASS, kyREAL));
        // Shows that the array really lies over the dirty block, without which the zero check
        // below would say little.
        EXPECT_EQ(kyGetData(zeroed.get()), dirty);
        EXPECT_TRUE(allZero(kyGetData(zeroed.get()), bytes));

        // The other zero-filled creations share the path.
        void* dirtyAgain = leaveDirtyBlock(bytes);
        // The first zeroed array is still alive and holds its block, so the dirty block taken here
        // is a different one.
        Array matrix(kyCreateDoubleMatrix_730(bytes / 8, 1, kyREAL));
        EXPECT_EQ(kyGetData(matrix.get()), dirtyAgain);
        EXPECT_TRUE(allZero(kyGetData(matrix.get()), bytes));
    }
}

TEST_F(HostMemory, UtilityAllocatorAndArraysShareTheCache) {
    const std::size_t bytes = 2 * kMiB;
    void* buffer = utMallocWithCheck(bytes);
    std::memset(buffer, 0x5A, bytes);
    utFree(buffer);
    EXPECT_EQ(qvhost::largeBlockCacheState().blocks, 1u);
    Array array = uninitBytes(bytes);
    EXPECT_EQ(kyGetData(array.get()), buffer);

    // The array above still holds the first block, so the cache is empty and this dirty block is
    // the one kyMalloc can take.
    void* fromArray = leaveDirtyBlock(bytes);
    void* again = kyMalloc(bytes);
    EXPECT_EQ(again, fromArray);
    kyFree(again);
    EXPECT_EQ(qvhost::largeBlockCacheState().blocks, 1u);
}

TEST_F(HostMemory, LargeCacheKeepsAtMostItsBlockCountAndEvictsTheOldest) {
    const qvhost::LargeBlockCacheState limits = qvhost::largeBlockCacheState();
    ASSERT_GE(limits.maxBlocks, 2u);
    // Sizes more than an eighth apart, so each request can only take its own block.
    const std::size_t count = limits.maxBlocks + 2;
    std::vector<std::size_t> sizes;
    // Each size doubles the one before, giving two blocks more than the cache keeps. With a bound
    // of 4 the sizes would be 1, 2, 4, 8, 16 and 32 times the minimum, and the first two would be
    // evicted. The kept sizes must fit within maxBytes together, or the byte bound would evict as
    // well.
    for (std::size_t i = 0; i < count; ++i) sizes.push_back(limits.minBlockBytes << i);
    std::vector<void*> addresses;
    {
        std::vector<Array> arrays;
        for (std::size_t size : sizes) {
            arrays.push_back(uninitBytes(size));
            addresses.push_back(kyGetData(arrays.back().get()));
        }
        // Freed oldest first.
    }
    qvhost::LargeBlockCacheState state = qvhost::largeBlockCacheState();
    EXPECT_EQ(state.blocks, limits.maxBlocks);
    EXPECT_LE(state.bytes, limits.maxBytes);
    std::size_t newest = 0;
    for (std::size_t i = count - limits.maxBlocks; i < count; ++i) newest += sizes[i];
    // Usable sizes are at least what was asked, and at most a page more.
    EXPECT_GE(state.bytes, newest);
    // Allows one page of rounding for each kept block.
    EXPECT_LE(state.bytes, newest + limits.maxBlocks * 4096);
    // The newest blocks are there to be taken again.
    for (std::size_t i = count - limits.maxBlocks; i < count; ++i) {
        // The array is destroyed at the end of each turn and its block goes back to the cache. It
        // cannot serve the next request, which is twice as large.
        Array again = uninitBytes(sizes[i]);
        EXPECT_EQ(kyGetData(again.get()), addresses[i]) << "block " << i;
    }
}

TEST_F(HostMemory, LargeCacheKeepsAtMostItsByteBound) {
    const qvhost::LargeBlockCacheState limits = qvhost::largeBlockCacheState();
    // Never touched, so only address space is used.
    const std::size_t third = limits.maxBytes / 5 * 2;  // two fit, three do not
    {
        // All three are alive at once, so they have separate blocks. Each takes 40 percent of the
        // byte bound: two make 80 percent and three would make 120.
        Array first = uninitBytes(third);
        Array second = uninitBytes(third);
        Array third_ = uninitBytes(third);
    }
    qvhost::LargeBlockCacheState state = qvhost::largeBlockCacheState();
    EXPECT_EQ(state.blocks, 2u);
    EXPECT_LE(state.bytes, limits.maxBytes);

    qvhost::releaseCachedBlocks();
    EXPECT_EQ(qvhost::largeBlockCacheState().blocks, 0u);
    EXPECT_EQ(qvhost::largeBlockCacheState().bytes, 0u);
    { Array tooLarge = uninitBytes(limits.maxBytes + kMiB); }
    EXPECT_EQ(qvhost::largeBlockCacheState().blocks, 0u) << "a block above the byte bound is never kept";
}

TEST_F(HostMemory, MediumCacheKeepsAtMostItsBlockCountAndByteBound) {
    const qvhost::BlockCacheState limits = qvhost::mediumBlockCacheState();
    struct Case {
        std::size_t bytes;
        std::size_t count;
        std::size_t kept;
    };
    // In the second case eight blocks come to 512 KiB less than maxBytes, which leaves 64 KiB of
    // rounding for each. The case needs a count bound of at least 8, and the first needs maxBlocks
    // times 96 KiB to fit within maxBytes.
    const Case cases[] = {
        {96 * kKiB, limits.maxBlocks + 2, limits.maxBlocks},  // the count bound
        {limits.maxBytes / 8 - 64 * kKiB, 12, 8},                // the byte bound: 8 fit, 9 do not
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bytes) + " bytes");
        qvhost::releaseCachedBlocks();
        std::vector<void*> newest;
        {
            std::vector<Array> arrays;
            for (std::size_t i = 0; i < c.count; ++i) arrays.push_back(uninitBytes(c.bytes));
            // Addresses are read while the arrays are alive. With 12 blocks and 8 kept, these are
            // the blocks at index 4 to 11.
            for (std::size_t i = c.count - c.kept; i < c.count; ++i) newest.push_back(kyGetData(arrays[i].get()));
        }
        const qvhost::BlockCacheState state = qvhost::mediumBlockCacheState();
        EXPECT_EQ(state.blocks, c.kept);
        EXPECT_LE(state.bytes, limits.maxBytes);
        // The newest blocks, not the oldest, are there to be taken again.
        std::vector<Array> again;
        // The arrays stay in the vector, so each request must find another kept block instead of
        // getting the previous one back.
        for (std::size_t i = 0; i < c.kept; ++i) {
            again.push_back(uninitBytes(c.bytes));
            EXPECT_TRUE(isOneOf(kyGetData(again.back().get()), newest)) << "block " << i;
        }
    }
}

// The stream and the deserialised blocks are not zero-filled first: made
// over dirty reused blocks, they must still hold exactly what a fresh
// serialisation holds.
TEST_F(HostMemory, SerialisationOverReusedBlocksWritesEveryByte) {
    // 3 MiB / 8 = 393216 doubles, so each part of the complex element fills 3 MiB and the stream
    // is longer than 6 MiB.
    const kySize count = 3 * kMiB / 8;
    std::vector<double> real(count);
    std::vector<double> imag(count);
    for (kySize i = 0; i < count; ++i) {
        real[i] = 0.5 * double(i);
        imag[i] = -double(i % 1000);
    }
    std::vector<Array> elements;
    elements.push_back(Array::complexDoubles({1, count}, real, imag));
    // A small element after the big one shows that writing and reading go on at the right position
    // behind the large blocks.
    elements.push_back(Array::string("tail"));
    Array original = Array::cellRow(std::move(elements));

    // Stays alive to the end: its block cannot be reused by the second serialisation, and its
    // bytes are the reference for both comparisons.
    Array fresh(kySerialize(original.get()));
    const std::size_t length = kyGetNumberOfElements(fresh.get());
    void* dirty = leaveDirtyBlock(length);
    Array overDirty(kySerialize(original.get()));
    ASSERT_EQ(kyGetData(overDirty.get()), dirty) << "the stream did not reuse the dirty block";
    EXPECT_EQ(overDirty, fresh);

    // Both data blocks of the complex element over dirty reused blocks.
    const std::vector<void*> dirtyBlocks = leaveDirtyBlocks(count * 8, 2);
    Array back(kyDeserialize(kyGetData(fresh.get()), length));
    // Borrowed from the cell, which still owns it, so it is not wrapped in an Array that would
    // free it a second time.
    const kyArray* element = kyGetCell(back.get(), 0);
    ASSERT_TRUE(isOneOf(kyGetData(element), dirtyBlocks) && isOneOf(kyGetImagData(element), dirtyBlocks))
        << "the deserialised blocks did not reuse the dirty blocks";
    EXPECT_EQ(back, original);
}

}  // namespace
