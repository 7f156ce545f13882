// Host memory of the reference host: arrays created without zero-filling
// (kyCreateUninitNumericArray) and the cache of large freed blocks behind
// data blocks, utMallocWithCheck and kySerialize.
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

constexpr std::size_t kMiB = std::size_t(1) << 20;

Array uninitBytes(std::size_t bytes) {
    const kySize dims[2] = {1, bytes};
    return Array(kyCreateUninitNumericArray(2, dims, kyUINT8_CLASS, kyREAL));
}

// Leaves n freed blocks of `bytes` filled with 0xAB in the cache; their addresses.
std::vector<void*> leaveDirtyBlocks(std::size_t bytes, std::size_t n) {
    std::vector<Array> arrays;
    std::vector<void*> blocks;
    for (std::size_t i = 0; i < n; ++i) {
        arrays.push_back(uninitBytes(bytes));
        blocks.push_back(kyGetData(arrays.back().get()));
        std::memset(blocks.back(), 0xAB, bytes);
    }
    return blocks;
}

void* leaveDirtyBlock(std::size_t bytes) { return leaveDirtyBlocks(bytes, 1)[0]; }

bool isOneOf(const void* block, const std::vector<void*>& blocks) {
    for (const void* candidate : blocks)
        if (candidate == block) return true;
    return false;
}

bool allZero(const void* data, std::size_t bytes) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < bytes; ++i)
        if (p[i] != 0) return false;
    return true;
}

class HostMemory : public ::testing::Test {
protected:
    void SetUp() override { qvhost::releaseCachedBlocks(); }
    void TearDown() override { qvhost::releaseCachedBlocks(); }
};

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
        std::vector<kySize> expected;
    };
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
            for (kySize size : shape.expected) count *= size;
            EXPECT_EQ(kyGetNumberOfElements(array.get()), count);
            EXPECT_FALSE(kyIsComplex(array.get()));
            EXPECT_FALSE(kyIsSparse(array.get()));
            EXPECT_EQ(kyGetImagData(array.get()), nullptr);
            ASSERT_NE(kyGetData(array.get()), nullptr);
            // The whole block is there and writable (the address sanitizer
            // catches a short one).
            const std::size_t bytes = count * c.elementSize;
            std::vector<unsigned char> pattern(bytes);
            for (std::size_t i = 0; i < bytes; ++i) pattern[i] = static_cast<unsigned char>(i * 7 + 1);
            if (bytes == 0) continue;
            std::memcpy(kyGetData(array.get()), pattern.data(), bytes);
            EXPECT_EQ(std::memcmp(kyGetData(array.get()), pattern.data(), bytes), 0);
        }
    }
}

TEST_F(HostMemory, UninitialisedComplexCreationZeroFillsTheImaginaryBlock) {
    const std::size_t bytes = 2 * kMiB;
    const std::vector<void*> dirty = leaveDirtyBlocks(bytes, 2);
    const kySize dims[2] = {1, bytes / 8};
    Array array(kyCreateUninitNumericArray(2, dims, kyDOUBLE_CLASS, kyCOMPLEX));
    ASSERT_TRUE(kyIsComplex(array.get()));
    ASSERT_NE(kyGetImagData(array.get()), nullptr);
    EXPECT_TRUE(isOneOf(kyGetData(array.get()), dirty));
    ASSERT_TRUE(isOneOf(kyGetImagData(array.get()), dirty)) << "the imaginary block is not a reused one";
    EXPECT_TRUE(allZero(kyGetImagData(array.get()), bytes));
    std::memset(kyGetData(array.get()), 1, bytes);
}

TEST_F(HostMemory, UninitialisedCreationRefusesWhatZeroFilledCreationRefuses) {
    const kySize dims[2] = {2, 2};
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
        const std::string expected =
            errorIdOf([&] { kyCreateNumericArray_730(c.numDims, c.dims, c.classId, c.complexity); });
        ASSERT_NE(expected, "(no error)");
        EXPECT_EQ(errorIdOf([&] { kyCreateUninitNumericArray(c.numDims, c.dims, c.classId, c.complexity); }), expected);
    }
}

TEST_F(HostMemory, FreedLargeBlockIsReusedForTheSameOrASlightlySmallerSize) {
    const std::size_t bytes = 4 * kMiB;
    struct Case {
        const char* what;
        std::size_t request;
        bool isReused;
    };
    const Case cases[] = {
        {"same size", bytes, true},
        {"a sixteenth smaller", bytes - bytes / 16, true},
        {"a third smaller", bytes - bytes / 3, false},
        {"larger than the block", bytes + 2 * 4096, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qvhost::releaseCachedBlocks();
        void* freed = leaveDirtyBlock(bytes);
        EXPECT_EQ(qvhost::largeBlockCacheState().blocks, 1u);
        Array again = uninitBytes(c.request);
        EXPECT_EQ(kyGetData(again.get()) == freed, c.isReused);
        EXPECT_EQ(qvhost::largeBlockCacheState().blocks, c.isReused ? 0u : 1u);
    }
}

TEST_F(HostMemory, SmallBlocksAreNotKept) {
    const qvhost::LargeBlockCacheState limits = qvhost::largeBlockCacheState();
    { Array small = uninitBytes(limits.minBlockBytes / 2); }
    utFree(utMallocWithCheck(100));
    EXPECT_EQ(qvhost::largeBlockCacheState().blocks, 0u);
}

TEST_F(HostMemory, ZeroFilledCreationOfAReusedBlockReadsAsZeros) {
    const std::size_t bytes = 3 * kMiB;
    void* dirty = leaveDirtyBlock(bytes);
    const kySize dims[2] = {1, bytes / 8};
    Array zeroed(kyCreateNumericArray_730(2, dims, kyDOUBLE_CLASS, kyREAL));
    EXPECT_EQ(kyGetData(zeroed.get()), dirty);
    EXPECT_TRUE(allZero(kyGetData(zeroed.get()), bytes));

    // The other zero-filled creations share the path.
    void* dirtyAgain = leaveDirtyBlock(bytes);
    Array matrix(kyCreateDoubleMatrix_730(bytes / 8, 1, kyREAL));
    EXPECT_EQ(kyGetData(matrix.get()), dirtyAgain);
    EXPECT_TRUE(allZero(kyGetData(matrix.get()), bytes));
}

TEST_F(HostMemory, UtilityAllocatorAndArraysShareTheCache) {
    const std::size_t bytes = 2 * kMiB;
    void* buffer = utMallocWithCheck(bytes);
    std::memset(buffer, 0x5A, bytes);
    utFree(buffer);
    EXPECT_EQ(qvhost::largeBlockCacheState().blocks, 1u);
    Array array = uninitBytes(bytes);
    EXPECT_EQ(kyGetData(array.get()), buffer);

    void* fromArray = leaveDirtyBlock(bytes);
    void* again = kyMalloc(bytes);
    EXPECT_EQ(again, fromArray);
    kyFree(again);
    EXPECT_EQ(qvhost::largeBlockCacheState().blocks, 1u);
}

TEST_F(HostMemory, CacheKeepsAtMostItsBlockCountAndEvictsTheOldest) {
    const qvhost::LargeBlockCacheState limits = qvhost::largeBlockCacheState();
    ASSERT_GE(limits.maxBlocks, 2u);
    // Sizes more than an eighth apart, so each request can only take its own block.
    const std::size_t count = limits.maxBlocks + 2;
    std::vector<std::size_t> sizes;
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
    EXPECT_LE(state.bytes, newest + limits.maxBlocks * 4096);
    // The newest blocks are there to be taken again.
    for (std::size_t i = count - limits.maxBlocks; i < count; ++i) {
        Array again = uninitBytes(sizes[i]);
        EXPECT_EQ(kyGetData(again.get()), addresses[i]) << "block " << i;
    }
}

TEST_F(HostMemory, CacheKeepsAtMostItsByteBound) {
    const qvhost::LargeBlockCacheState limits = qvhost::largeBlockCacheState();
    // Never touched, so only address space is used.
    const std::size_t third = limits.maxBytes / 5 * 2;  // two fit, three do not
    {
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

// The stream and the deserialised blocks are not zero-filled first: made
// over dirty reused blocks, they must still hold exactly what a fresh
// serialisation holds.
TEST_F(HostMemory, SerialisationOverReusedBlocksWritesEveryByte) {
    const kySize count = 3 * kMiB / 8;
    std::vector<double> real(count);
    std::vector<double> imag(count);
    for (kySize i = 0; i < count; ++i) {
        real[i] = 0.5 * double(i);
        imag[i] = -double(i % 1000);
    }
    std::vector<Array> elements;
    elements.push_back(Array::complexDoubles({1, count}, real, imag));
    elements.push_back(Array::string("tail"));
    Array original = Array::cellRow(std::move(elements));

    Array fresh(kySerialize(original.get()));
    const std::size_t length = kyGetNumberOfElements(fresh.get());
    void* dirty = leaveDirtyBlock(length);
    Array overDirty(kySerialize(original.get()));
    ASSERT_EQ(kyGetData(overDirty.get()), dirty) << "the stream did not reuse the dirty block";
    EXPECT_EQ(overDirty, fresh);

    // Both data blocks of the complex element over dirty reused blocks.
    const std::vector<void*> dirtyBlocks = leaveDirtyBlocks(count * 8, 2);
    Array back(kyDeserialize(kyGetData(fresh.get()), length));
    const kyArray* element = kyGetCell(back.get(), 0);
    ASSERT_TRUE(isOneOf(kyGetData(element), dirtyBlocks) && isOneOf(kyGetImagData(element), dirtyBlocks))
        << "the deserialised blocks did not reuse the dirty blocks";
    EXPECT_EQ(back, original);
}

}  // namespace
