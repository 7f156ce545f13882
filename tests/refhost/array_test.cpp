// Arrays of the reference host: creation and reads for every class, shared
// data copies, the integer tests and conversions, text, and the C++ API.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "qvmpi/refhost.hpp"
#include "tests/support/host_errors.hpp"

namespace {

using qvhost::Array;
using qvhost::HostError;

using qvtest::errorIdOf;

// One row of the parameter table. elementSize is the expected byte width of one real element,
// written by hand so that the host's own qvhost::elementSize is checked against an independent
// number.
struct NumericClass {
    kyClassID classId;
    std::size_t elementSize;
};

class NumericClasses : public ::testing::TestWithParam<NumericClass> {};

// Runs once for each row of the AllNumeric table and covers both complexities inside the body, so
// a failure names the class but not the complexity.
TEST_P(NumericClasses, MatrixArrayAndScalarCreation) {
    const NumericClass c = GetParam();
    for (kyComplexity complexity : {kyREAL, kyCOMPLEX}) {
        Array matrix(kyCreateNumericMatrix_730(3, 4, c.classId, complexity));
        EXPECT_EQ(kyGetClassID(matrix.get()), c.classId);
        EXPECT_EQ(kyGetNumberOfElements(matrix.get()), 12u);
        EXPECT_EQ(kyGetNumberOfDimensions(matrix.get()), 2u);
        EXPECT_EQ(kyGetDimensions(matrix.get())[0], 3u);
        EXPECT_EQ(kyGetDimensions(matrix.get())[1], 4u);
        EXPECT_TRUE(kyIsNumeric(matrix.get()));
        EXPECT_FALSE(kyIsSparse(matrix.get()));
        EXPECT_EQ(kyIsComplex(matrix.get()), complexity == kyCOMPLEX);
        ASSERT_NE(kyGetData(matrix.get()), nullptr);
        // The imaginary pointer must be null for a real array: callers can use it to tell the two
        // complexities apart.
        EXPECT_EQ(kyGetImagData(matrix.get()) != nullptr, complexity == kyCOMPLEX);
        // Zero-filled and writable, count x element size bytes.
        auto* bytes = static_cast<unsigned char*>(kyGetData(matrix.get()));
        // For doubles this walks 12 x 8 = 96 bytes of the block kyGetData returns. ASSERT stops at
        // the first nonzero byte instead of reporting each one.
        for (std::size_t i = 0; i < 12 * c.elementSize; ++i) ASSERT_EQ(bytes[i], 0u);
        std::memset(bytes, 0x5a, 12 * c.elementSize);
        EXPECT_EQ(qvhost::elementSize(c.classId), c.elementSize);

        // Four sizes with no trailing 1, so none is dropped: 2 x 3 x 4 x 5 = 120 elements.
        const kySize dims[4] = {2, 3, 4, 5};
        Array nd(kyCreateNumericArray_730(4, dims, c.classId, complexity));
        EXPECT_EQ(kyGetNumberOfDimensions(nd.get()), 4u);
        EXPECT_EQ(kyGetNumberOfElements(nd.get()), 120u);

        Array scalar(kyCreateNumericScalar(c.classId, complexity));
        EXPECT_EQ(kyGetNumberOfElements(scalar.get()), 1u);
        EXPECT_TRUE(kyIsIntScalar(scalar.get()));  // zero is integral
    }
}

// Logical is left out because the test expects kyIsNumeric to hold, and ScalarsAndStrings shows
// that it is false for a logical array.
INSTANTIATE_TEST_SUITE_P(AllNumeric, NumericClasses,
                         ::testing::Values(NumericClass{kyDOUBLE_CLASS, 8}, NumericClass{kySINGLE_CLASS, 4},
                                           NumericClass{kyINT8_CLASS, 1}, NumericClass{kyUINT8_CLASS, 1},
                                           NumericClass{kyINT16_CLASS, 2}, NumericClass{kyUINT16_CLASS, 2},
                                           NumericClass{kyINT32_CLASS, 4}, NumericClass{kyUINT32_CLASS, 4},
                                           NumericClass{kyINT64_CLASS, 8}, NumericClass{kyUINT64_CLASS, 8}));

// Lists of every length, short ones held in the header and long ones not,
// keep their sizes through creation, shared and deep copies and comparison.
TEST(Dimensions, ListsOfEveryLengthSurviveCopies) {
    // The lengths are 2, 3, 4, 5, 7 and 11. The last two also end in 1s, so they lose sizes on
    // creation: the list of 7 becomes 6 and the list of 11 becomes 9, while the inner 1s stay.
    const std::vector<std::vector<kySize>> lists = {
        {2, 3}, {2, 3, 4}, {2, 1, 3, 2}, {2, 1, 3, 1, 2}, {1, 2, 1, 2, 1, 2, 1}, {2, 1, 1, 1, 1, 1, 1, 1, 3, 1, 1}};
    for (const auto& list : lists) {
        SCOPED_TRACE(list.size());
        Array a(kyCreateNumericArray_730(list.size(), list.data(), kyDOUBLE_CLASS, kyREAL));
        // Applies the dropping rule separately from the host. It stops at two sizes, since an
        // array has at least two dimensions.
        std::vector<kySize> expected = list;
        while (expected.size() > 2 && expected.back() == 1) expected.pop_back();
        EXPECT_EQ(a.dims(), expected);
        const kySize* sizes = kyGetDimensions(a.get());
        EXPECT_EQ(std::vector<kySize>(sizes, sizes + kyGetNumberOfDimensions(a.get())), expected);
        Array shared(kyCreateSharedDataCopy(a.get()));
        Array deep = Array::copyOf(a.get());
        // The source goes away before the copies are read, so a copy that merely pointed at the
        // source's size list would fail here.
        a.reset();
        EXPECT_EQ(shared.dims(), expected);
        EXPECT_EQ(deep.dims(), expected);
        EXPECT_TRUE(shared == deep);
        // These five sizes match none of the lists, so the comparison has to come out false in
        // each round.
        Array other = Array::numeric(kyDOUBLE_CLASS, {2, 3, 4, 5, 6});
        EXPECT_FALSE(shared == other);
    }
}

TEST(Dimensions, TrailingSingletonsBeyondTheSecondAreDropped) {
    const kySize dims[5] = {2, 3, 1, 1, 1};
    Array a(kyCreateNumericArray_730(5, dims, kyDOUBLE_CLASS, kyREAL));
    EXPECT_EQ(kyGetNumberOfDimensions(a.get()), 2u);
    // Only the final 1 goes: {2, 1, 4, 1} becomes 2x1x4, because the 1 before the 4 is not
    // trailing.
    const kySize middle[4] = {2, 1, 4, 1};
    Array b(kyCreateNumericArray_730(4, middle, kyDOUBLE_CLASS, kyREAL));
    EXPECT_EQ(b.dims(), (std::vector<kySize>{2, 1, 4}));
    // Fewer than two sizes are padded with 1s: a single 5 gives 5x1, and an empty list, for which
    // a null pointer is accepted, gives 1x1.
    const kySize one[1] = {5};
    Array c(kyCreateNumericArray_730(1, one, kyDOUBLE_CLASS, kyREAL));
    EXPECT_EQ(c.dims(), (std::vector<kySize>{5, 1}));
    Array d(kyCreateNumericArray_730(0, nullptr, kyDOUBLE_CLASS, kyREAL));
    EXPECT_EQ(d.dims(), (std::vector<kySize>{1, 1}));
    // One zero size makes the element count 0, yet the data pointer must still be non-null, so
    // null cannot be used as a test for emptiness of a numeric array.
    const kySize empty[3] = {0, 3, 2};
    Array e(kyCreateNumericArray_730(3, empty, kyINT16_CLASS, kyREAL));
    EXPECT_TRUE(kyIsEmpty(e.get()));
    EXPECT_NE(kyGetData(e.get()), nullptr);
    EXPECT_EQ(kyGetNumberOfElements(e.get()), 0u);
}

TEST(Dimensions, OverflowingSizesRaiseTooLarge) {
    // Half the largest value: multiplying it by 3 or 4 can no longer be represented, so the
    // element count itself overflows.
    const kySize huge = std::numeric_limits<kySize>::max() / 2;
    EXPECT_EQ(errorIdOf([&] { kyCreateDoubleMatrix_730(huge, 4, kyREAL); }), "kelmor:array:tooLarge");
    // Here the element count fits, but at 8 bytes each the byte size ends within a few bytes of
    // the largest value. The limit therefore has to cover bytes as well as elements.
    EXPECT_EQ(errorIdOf([&] { kyCreateNumericMatrix_730(huge / 4, 1, kyINT64_CLASS, kyREAL); }),
              "kelmor:array:tooLarge");
    // The first two sizes give 2^62, and the third takes the product to 2^93. In 64 bits that
    // wraps to 0 and would pass for an empty array, so each multiplication needs its own check.
    const kySize dims[3] = {1u << 31, 1u << 31, 1u << 31};
    EXPECT_EQ(errorIdOf([&] { kyCreateNumericArray_730(3, dims, kyUINT8_CLASS, kyREAL); }), "kelmor:array:tooLarge");
    EXPECT_EQ(errorIdOf([&] { qvhost::createCellArray({huge, 3}); }), "kelmor:array:tooLarge");
    // Too large to allocate but not overflowing: out of memory.
    EXPECT_EQ(errorIdOf([&] { kyCreateNumericMatrix_730(1, std::size_t(1) << 46, kyUINT8_CLASS, kyREAL); }),
              "kelmor:nomem");
}

// Two separate refusals: a cell or function class is rejected for the class itself, while char and
// logical are rejected here for asking to be complex, with a different identifier.
TEST(Creation, ClassesThatAreNotNumericAreRefused) {
    EXPECT_EQ(errorIdOf([] { kyCreateNumericScalar(kyCELL_CLASS, kyREAL); }), "kelmor:array:badClass");
    EXPECT_EQ(errorIdOf([] { kyCreateNumericScalar(kyFUNCTION_CLASS, kyREAL); }), "kelmor:array:badClass");
    EXPECT_EQ(errorIdOf([] { kyCreateNumericScalar(kyCHAR_CLASS, kyCOMPLEX); }), "kelmor:array:badComplexity");
    EXPECT_EQ(errorIdOf([] { kyCreateNumericScalar(kyLOGICAL_CLASS, kyCOMPLEX); }), "kelmor:array:badComplexity");
}

TEST(Creation, ScalarsAndStrings) {
    Array d(kyCreateDoubleScalar(2.5));
    EXPECT_EQ(kyGetClassID(d.get()), kyDOUBLE_CLASS);
    EXPECT_EQ(kyGetScalar(d.get()), 2.5);
    EXPECT_FALSE(kyIsIntScalar(d.get()));
    Array t(kyCreateLogicalScalar(true));
    EXPECT_EQ(kyGetClassID(t.get()), kyLOGICAL_CLASS);
    EXPECT_EQ(kyGetScalar(t.get()), 1.0);
    EXPECT_FALSE(kyIsNumeric(t.get()));
    Array s(kyCreateString("hello"));
    EXPECT_EQ(kyGetClassID(s.get()), kyCHAR_CLASS);
    EXPECT_EQ(s.dims(), (std::vector<kySize>{1, 5}));
    // The text is a separate buffer that the caller has to free. kyFreeEx takes the address of the
    // pointer, so it can also set it to null.
    char* text = kyArrayToString(s.get());
    EXPECT_STREQ(text, "hello");
    kyFreeEx(reinterpret_cast<void**>(&text));
    EXPECT_EQ(text, nullptr);
    // An empty string is 0x0, not 1x0, so code that expects one row for text must allow for this
    // shape.
    Array empty(kyCreateString(""));
    EXPECT_EQ(empty.dims(), (std::vector<kySize>{0, 0}));
    EXPECT_EQ(empty.text(), "");
    // An array that is not char gives null rather than a host error, so callers have to check the
    // result.
    EXPECT_EQ(kyArrayToString(d.get()), nullptr);
}

TEST(SharedDataCopy, SharesBlocksAndOutlivesTheSource) {
    Array source = Array::doubles({2, 2}, {1, 2, 3, 4});
    Array copy(kyCreateSharedDataCopy(source.get()));
    EXPECT_EQ(kyGetData(copy.get()), kyGetData(source.get()));
    // There is no copy on write: a store through either array changes what the other one reads.
    source.data<double>()[0] = 42;
    EXPECT_EQ(copy.data<double>()[0], 42);
    // The block has to live as long as its last user. The 42 written through the source is still
    // there after the source is gone.
    source.reset();
    EXPECT_EQ(copy.values<double>(), (std::vector<double>{42, 2, 3, 4}));
}

TEST(SharedDataCopy, WorksForEveryKind) {
    std::vector<Array> arrays;
    arrays.push_back(Array::complexDoubles({1, 2}, {1, 2}, {3, 4}));
    arrays.push_back(Array::sparse(3, 2, {0, 2}, {0, 1, 2}, {5, 6}));
    // The vector is filled by push_back inside a lambda because an initializer list gives const
    // elements, which could only be copied, not moved.
    arrays.push_back(Array::cellRow([] {
        std::vector<Array> v;
        v.push_back(Array::string("a"));
        v.push_back(Array::scalar(1));
        return v;
    }()));
    Array s = Array::structArray({"x", "y"}, {1, 2});
    s.setField(1, "y", Array::string("why"));
    arrays.push_back(std::move(s));
    qvhost::registerObjectClass("SharedThing");
    Array props = Array::structArray({"p"});
    props.setField(0, "p", Array::scalar(7));
    arrays.push_back(Array::object("SharedThing", std::move(props)));
    for (Array& source : arrays) {
        // A deep copy taken beforehand is the reference for the second comparison, once the source
        // has been reset and can't be compared any more.
        Array expected = source.clone();
        Array copy(kyCreateSharedDataCopy(source.get()));
        EXPECT_EQ(copy, source) << copy;
        source.reset();
        EXPECT_EQ(copy, expected) << copy;
    }
    // A write through one cell is visible through its shared copy.
    Array cell = Array::cellArray({1, 2});
    Array shared(kyCreateSharedDataCopy(cell.get()));
    // The write comes after the shared copy was made, so the new text can only be seen there if
    // both arrays use the same element slots.
    cell.setCell(1, Array::string("new"));
    EXPECT_EQ(qvhost::textOf(shared.cellAt(1)), "new");
    // Undoes the registration of SharedThing, so later tests in the same process do not find it.
    qvhost::clearObjectClasses();
}

// --- integer tests -------------------------------------------------------------------

struct IntCase {
    const char* name;
    // Builds a fresh array on each call. The table holds functions rather than arrays because its
    // initializer list has to copy the rows.
    std::function<Array()> make;
    bool isIntScalar;
    bool isIntVector;
    // For an array with no elements the list is empty as well, but then no call is made and
    // nothing has to raise.
    std::vector<int> ints;  // kyArgMustBeInts of all elements; empty when it must raise
};

// Each row gives a name, a maker, the expected kyIsIntScalar and kyIsIntVector, and the converted
// values. The three results are independent: a logical true is an integer scalar but not an
// integer vector, and a 2x2 matrix is neither although its elements convert. Values must fit in
// int, so -2^31 passes and 2^31 does not.
std::vector<IntCase> intCases() {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    return {
        {"double 3", [] { return Array::scalar(3); }, true, true, {3}},
        {"double -7", [] { return Array::scalar(-7); }, true, true, {-7}},
        {"double 2.5", [] { return Array::scalar(2.5); }, false, false, {}},
        {"double NaN", [nan] { return Array::scalar(nan); }, false, false, {}},
        {"double Inf", [] { return Array::scalar(INFINITY); }, false, false, {}},
        {"double 2^31", [] { return Array::scalar(2147483648.0); }, false, false, {}},
        {"double -2^31", [] { return Array::scalar(-2147483648.0); }, true, true, {-2147483647 - 1}},
        {"int8 -5", [] { return Array::scalar(kyINT8_CLASS, -5); }, true, true, {-5}},
        {"uint8 200", [] { return Array::scalar(kyUINT8_CLASS, 200); }, true, true, {200}},
        {"int16", [] { return Array::scalar(kyINT16_CLASS, -300); }, true, true, {-300}},
        {"uint16", [] { return Array::scalar(kyUINT16_CLASS, 60000); }, true, true, {60000}},
        {"int32", [] { return Array::scalar(kyINT32_CLASS, 123456); }, true, true, {123456}},
        {"uint32 big", [] { return Array::scalar(kyUINT32_CLASS, 4000000000.0); }, false, false, {}},
        {"int64 big",
         [] {
             // 2^40 is an exact integer, so it is refused for its range alone. Array::of stores it
             // as a 64-bit integer without passing through a double.
             return Array::of<std::int64_t>(kyINT64_CLASS, {1, 1}, {std::int64_t(1) << 40});
         },
         false,
         false,
         {}},
        {"int64 small",
         [] {
             return Array::of<std::int64_t>(kyINT64_CLASS, {1, 1}, {-9});
         },
         true,
         true,
         {-9}},
        {"uint64 small",
         [] {
             return Array::of<std::uint64_t>(kyUINT64_CLASS, {1, 1}, {9});
         },
         true,
         true,
         {9}},
        {"single 4", [] { return Array::scalar(kySINGLE_CLASS, 4); }, true, true, {4}},
        {"single 0.5", [] { return Array::scalar(kySINGLE_CLASS, 0.5); }, false, false, {}},
        {"logical true", [] { return Array::logicalScalar(true); }, true, false, {1}},
        {"char 'a'", [] { return Array::string("a"); }, false, false, {}},
        {"complex 1+0i", [] { return Array::complexScalar(1, 0); }, true, true, {1}},
        {"complex 1+2i", [] { return Array::complexScalar(1, 2); }, false, false, {}},
        {"row 1 2 3",
         [] {
             return Array::row({1, 2, 3});
         },
         false,
         true,
         {1, 2, 3}},
        {"column 4 5",
         [] {
             return Array::doubles({2, 1}, {4, 5});
         },
         false,
         true,
         {4, 5}},
        {"row 1 2.5",
         [] {
             return Array::row({1, 2.5});
         },
         false,
         false,
         {}},
        {"matrix 2x2",
         [] {
             // The conversion ignores shape and takes the elements in storage order, which is
             // column by column.
             return Array::doubles({2, 2}, {1, 2, 3, 4});
         },
         false,
         false,
         {1, 2, 3, 4}},
        {"3-D 1x1x2",
         [] {
             // The last size is 2, so the leading 1s are not dropped and the array stays 3-D. That
             // is enough to stop it being a vector, although only one size differs from 1.
             return Array::doubles({1, 1, 2}, {1, 2});
         },
         false,
         false,
         {1, 2}},
        {"empty 0x0",
         [] {
             return Array::numeric(kyDOUBLE_CLASS, {0, 0});
         },
         false,
         false,
         {}},
        {"empty 1x0",
         [] {
             return Array::numeric(kyDOUBLE_CLASS, {1, 0});
         },
         false,
         false,
         {}},
        {"int32 row",
         [] {
             return Array::of<std::int32_t>(kyINT32_CLASS, {1, 3}, {7, 8, 9});
         },
         false,
         true,
         {7, 8, 9}},
        {"sparse scalar 6",
         [] {
             // The arguments are rows, columns, the row index of each stored entry, the column
             // starts and the values. Starts {0, 1} give the single column one entry.
             return Array::sparse(1, 1, {0}, {0, 1}, {6});
         },
         true,
         true,
         {6}},
        {"sparse row",
         [] {
             // Column starts {0, 0, 1, 1} leave the first and third columns without entries and
             // give the second one the value 2. The conversion must fill in the zeros that are not
             // stored, giving 0 2 0.
             return Array::sparse(1, 3, {0}, {0, 0, 1, 1}, {2});
         },
         false,
         true,
         {0, 2, 0}},
        {"cell",
         [] {
             return Array::cellArray({1, 1});
         },
         false,
         false,
         {}},
        {"struct", [] { return Array::structArray({"a"}); }, false, false, {}},
    };
}

TEST(IntTests, TableOfInputs) {
    for (const IntCase& c : intCases()) {
        SCOPED_TRACE(c.name);
        Array a = c.make();
        EXPECT_EQ(kyIsIntScalar(a.get()), c.isIntScalar);
        EXPECT_EQ(kyIsIntVector(a.get()), c.isIntVector);
        int count = static_cast<int>(kyGetNumberOfElements(a.get()));
        // The extra slot keeps buffer[0] valid when the array has no elements. The fill value
        // -12345 appears in no row, so an early write is noticeable.
        std::vector<int> buffer(static_cast<std::size_t>(count) + 1, -12345);
        if (c.ints.empty()) {
            // A request for zero elements does nothing and raises nothing, so empty arrays are
            // skipped.
            if (count > 0) {
                EXPECT_THROW(kyArgMustBeInts(a.get(), count, buffer.data()), HostError);
                // The row {1, 2.5} makes this count: its first element converts, so buffer[0]
                // stays untouched only if all the elements are checked before the first write.
                EXPECT_EQ(buffer[0], -12345) << "the buffer is written only on success";
            }
        } else {
            kyArgMustBeInts(a.get(), count, buffer.data());
            // Drops the spare slot so that the sizes match in the comparison.
            buffer.pop_back();
            EXPECT_EQ(buffer, c.ints);
        }
        // Restricted to integer scalars because kyGetScalarInt follows a looser rule for others:
        // it truncates a fraction, as ScalarReadsAndTheirErrors shows.
        if (c.isIntScalar) {
            EXPECT_EQ(kyGetScalarInt(a.get()), c.ints.at(0));
        }
    }
}

// Blocks on both sides of the size below which the data lives inside the
// array's own allocation: zero-filled, aligned, shared by a shared data copy
// that outlives its source, and copied apart by a deep copy.
TEST(SharedDataCopy, BlocksOfEverySizeAreSharedAndCopied) {
    // The blocks take 0, 8, 16, 24 and 4096 bytes. Even the empty one must have a non-null,
    // aligned data pointer.
    for (kySize count : {kySize(0), kySize(1), kySize(2), kySize(3), kySize(512)}) {
        SCOPED_TRACE(count);
        Array source = Array::numeric(kyDOUBLE_CLASS, {1, count});
        ASSERT_NE(kyGetData(source.get()), nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(kyGetData(source.get())) % alignof(std::max_align_t), 0u);
        std::vector<double> values = source.values<double>();
        EXPECT_EQ(values, std::vector<double>(count, 0.0));
        // Gives 0.5, 1.5, 2.5 and so on. No value is zero, so a copy that was only zero-filled
        // can't pass.
        for (kySize i = 0; i < count; ++i) source.data<double>()[i] = static_cast<double>(i) + 0.5;
        values = source.values<double>();
        Array shared(kyCreateSharedDataCopy(source.get()));
        Array deep = Array::copyOf(source.get());
        EXPECT_EQ(kyGetData(shared.get()), kyGetData(source.get()));
        // An empty array has no first element to write, and its deep copy is not required to have
        // a different pointer.
        if (count > 0) {
            EXPECT_NE(kyGetData(deep.get()), kyGetData(source.get()));
            source.data<double>()[0] = 42;
            EXPECT_EQ(shared.data<double>()[0], 42);
            EXPECT_EQ(deep.values<double>(), values);
            // Brings the expectation in line with the write: for three elements the shared copy
            // must now hold 42, 1.5, 2.5, while the deep copy was compared with the old values
            // just before.
            values[0] = 42;
        }
        source.reset();
        EXPECT_EQ(shared.values<double>(), values);
    }
}

TEST(IntTests, ArgMustBeIntsOfManyElements) {
    for (kySize count : {kySize(16), kySize(17), kySize(40)}) {
        SCOPED_TRACE(count);
        std::vector<double> values(count);
        // Starts below zero so that signs are covered: 16 elements run from -3 to 12.
        for (kySize i = 0; i < count; ++i) values[i] = static_cast<double>(i) - 3;
        std::vector<int> expected(values.begin(), values.end());
        std::vector<int> buffer(count, -12345);
        // The temporary array lives until the end of the full statement, so the pointer from get()
        // stays valid during the call.
        kyArgMustBeInts(Array::doubles({1, count}, values).get(), static_cast<int>(count), buffer.data());
        EXPECT_EQ(buffer, expected);
        values.back() = 0.5;  // only the last element is refused: nothing is written
        std::vector<int> untouched(count, -12345);
        EXPECT_EQ(
            errorIdOf([&] {
                kyArgMustBeInts(Array::doubles({1, count}, values).get(), static_cast<int>(count), untouched.data());
            }),
            "kelmor:array:notInteger");
        EXPECT_EQ(untouched, std::vector<int>(count, -12345));
    }
}

// The count says how many leading elements to convert and may be smaller than the array. Asking
// for more than it holds, or for a negative count, raises with separate identifiers.
TEST(IntTests, ArgMustBeIntsCounts) {
    Array row = Array::row({1, 2, 3});
    int buffer[3] = {0, 0, 0};
    kyArgMustBeInts(row.get(), 2, buffer);
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(buffer[1], 2);
    EXPECT_EQ(buffer[2], 0);
    EXPECT_EQ(errorIdOf([&] { kyArgMustBeInts(row.get(), 4, buffer); }), "kelmor:array:tooFewElements");
    EXPECT_EQ(errorIdOf([&] { kyArgMustBeInts(row.get(), -1, buffer); }), "kelmor:array:badCount");
    kyArgMustBeInts(row.get(), 0, nullptr);  // nothing to do
    Array partlyBad = Array::row({1, 2.5});
    kyArgMustBeInts(partlyBad.get(), 1, buffer);  // only the first element is converted
    EXPECT_EQ(buffer[0], 1);
}

// Numeric reads take the first element, give 0 for an empty array and raise for cells and null.
// The queries kyGetClassID and kyIsEmpty accept null and return an answer instead.
TEST(Reads, ScalarReadsAndTheirErrors) {
    EXPECT_EQ(kyGetScalar(Array::string("A").get()), 65.0);
    EXPECT_EQ(kyGetScalar(Array::numeric(kyDOUBLE_CLASS, {0, 0}).get()), 0.0);
    EXPECT_EQ(kyGetScalar(Array::row({9, 8}).get()), 9.0);
    EXPECT_EQ(kyGetScalarInt(Array::scalar(-3.75).get()), -3);  // truncated toward zero
    EXPECT_EQ(errorIdOf([] { kyGetScalar(Array::cellArray({1, 1}).get()); }), "kelmor:array:notNumeric");
    // A fraction is truncated, but 1e12 is beyond the range of int and raises, since no int could
    // stand for it.
    EXPECT_EQ(errorIdOf([] { kyGetScalarInt(Array::scalar(1e12).get()); }), "kelmor:array:notIntScalar");
    EXPECT_EQ(errorIdOf([] { kyGetScalar(nullptr); }), "kelmor:array:null");
    EXPECT_EQ(kyGetClassID(nullptr), kyUNKNOWN_CLASS);
    EXPECT_TRUE(kyIsEmpty(nullptr));
}

TEST(Text, ArrayToStringTable) {
    struct Case {
        Array array;
        const char* expected;  // null: not a char array
    };
    Array twoRows = Array::numeric(kyCHAR_CLASS, {2, 2});
    // Char data is held as 16-bit units, so a unit may have no counterpart in the char text that
    // is returned.
    auto* units = twoRows.data<std::uint16_t>();
    // The units fill the first column with a and b, then the second with c and the last unit, so
    // the rows read "ac" and "b?" while the text comes out as "abc?".
    units[0] = 'a';
    units[1] = 'b';
    units[2] = 'c';
    units[3] = 0x263A;  // not representable: '?'
    std::vector<Case> cases;
    cases.push_back({Array::string("mpich"), "mpich"});
    cases.push_back({Array::string(""), ""});
    cases.push_back({std::move(twoRows), "abc?"});  // column-major
    cases.push_back({Array::scalar(1), nullptr});
    cases.push_back({Array::cellArray({1, 1}), nullptr});
    cases.push_back({Array::logicalScalar(false), nullptr});
    for (const Case& c : cases) {
        char* text = kyArrayToString(c.array.get());
        if (c.expected == nullptr) {
            EXPECT_EQ(text, nullptr) << c.array;
        } else {
            ASSERT_NE(text, nullptr);
            EXPECT_STREQ(text, c.expected);
        }
        // Also reached with null for the rows that are not char arrays, which kyFree accepts.
        kyFree(text);
    }
    EXPECT_EQ(kyArrayToString(nullptr), nullptr);
}

// Small arrays freed on several threads at once go back to one cache and
// come out again: each array goes to one thread at a time, so every thread
// reads back the values it wrote, however the threads interleave.
TEST(Memory, SmallArraysKeptAndTakenOnSeveralThreadsAtOnce) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &mismatches] {
            for (int i = 0; i < kRounds; ++i) {
                // Distinct for each thread and round, because i stays below 1e6: thread 2 in round
                // 5 uses 2000005. These whole numbers are exact in a double, so comparing with !=
                // is sound.
                const double first = t * 1e6 + i;
                kyArray* scalar = kyCreateDoubleScalar(first);
                // A second size, two elements instead of one, is alive at the same time as the
                // scalar. If both were given the same memory, one would overwrite the other's
                // values.
                kyArray* pair = kyCreateDoubleMatrix_730(1, 2, kyREAL);
                static_cast<double*>(kyGetData(pair))[0] = -first;
                static_cast<double*>(kyGetData(pair))[1] = first;
                if (kyGetScalar(scalar) != first || static_cast<double*>(kyGetData(pair))[0] != -first ||
                    static_cast<double*>(kyGetData(pair))[1] != first) {
                    ++mismatches;
                }
                kyDestroyArray(scalar);
                kyDestroyArray(pair);
            }
        });
    }
    // All threads must finish before the counter is read and before it goes out of scope, since
    // they hold a reference to it.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(mismatches.load(), 0);
}

TEST(Memory, MallocFreeAndHostMalloc) {
    // A request for zero bytes still returns a pointer that has to be freed, so null can't be
    // taken to mean "empty". Both free functions accept null.
    void* p = kyMalloc(0);
    EXPECT_NE(p, nullptr);
    kyFree(p);
    kyFree(nullptr);
    kyFreeEx(nullptr);
    void* q = utMallocWithCheck(100);
    std::memset(q, 1, 100);
    utFree(q);
    // utMallocWithCheck raises a host error when memory runs out, so its callers do not test for
    // null.
    EXPECT_EQ(errorIdOf([] { utMallocWithCheck(std::numeric_limits<std::size_t>::max() / 2); }), "kelmor:nomem");
}

// --- compound arrays ----------------------------------------------------------------------

TEST(Cells, CreationReadsAndOwnership) {
    Array cell = Array::cellArray({2, 3});
    EXPECT_EQ(kyGetClassID(cell.get()), kyCELL_CLASS);
    EXPECT_EQ(kyGetNumberOfElements(cell.get()), 6u);
    EXPECT_FALSE(kyIsNumeric(cell.get()));
    // A cell array has no plain data block; its elements are reached through kyGetCell.
    EXPECT_EQ(kyGetData(cell.get()), nullptr);
    for (kySize i = 0; i < 6; ++i) {
        const kyArray* element = kyGetCell(cell.get(), i);
        // A cell that was never set reads as an empty array, not as null. Null is what an index
        // past the end gives, or an array that is not a cell.
        ASSERT_NE(element, nullptr);
        EXPECT_TRUE(kyIsEmpty(element));
    }
    EXPECT_EQ(kyGetCell(cell.get(), 6), nullptr);
    EXPECT_EQ(kyGetCell(Array::scalar(1).get(), 0), nullptr);
    cell.setCell(4, Array::string("four"));
    EXPECT_EQ(qvhost::textOf(kyGetCell(cell.get(), 4)), "four");
    // Index 6 is one past the last of 6 cells. Writing there raises, whereas reading the same
    // index returns null.
    EXPECT_EQ(errorIdOf([&] { cell.setCell(6, Array::scalar(1)); }), "kelmor:array:indexOutOfRange");
    Array empty = Array::cellArray({1, 0});
    EXPECT_TRUE(kyIsEmpty(empty.get()));
}

TEST(Structs, FieldsAndElements) {
    Array s = Array::structArray({"alpha", "beta"}, {2, 1});
    EXPECT_EQ(kyGetClassID(s.get()), kySTRUCT_CLASS);
    EXPECT_EQ(s.numel(), 2u);
    EXPECT_EQ(s.fieldNames(), (std::vector<std::string>{"alpha", "beta"}));
    s.setField(1, "beta", Array::scalar(5));
    EXPECT_EQ(kyGetScalar(s.fieldAt(1, "beta")), 5.0);
    EXPECT_TRUE(kyIsEmpty(s.fieldAt(0, "beta")));
    // Adding a field gives every element a slot for it, so the values already set have to be
    // carried over. The check of beta on element 1 below covers that.
    s.setField(0, "gamma", Array::string("g"));  // a missing field is added
    EXPECT_EQ(qvhost::fieldCount(s.get()), 3u);
    EXPECT_EQ(qvhost::textOf(s.fieldAt(0, "gamma")), "g");
    EXPECT_EQ(kyGetScalar(s.fieldAt(1, "beta")), 5.0) << "values survive adding a field";
    // An unknown field name gives null, but an index past the last element raises, so the two
    // mistakes are reported differently.
    EXPECT_EQ(qvhost::getField(s.get(), 0, "none"), nullptr);
    EXPECT_EQ(errorIdOf([] { Array::structArray({"a", "a"}); }), "kelmor:array:duplicateField");
    EXPECT_EQ(errorIdOf([&] { qvhost::getField(s.get(), 2, "alpha"); }), "kelmor:array:indexOutOfRange");
}

TEST(Objects, ClassNameAndProperties) {
    Array props = Array::structArray({"value"});
    props.setField(0, "value", Array::scalar(3));
    // The property struct is moved into the object, so props must not be used afterwards; the
    // values are read back through properties().
    Array object = Array::object("Counter", std::move(props));
    EXPECT_EQ(kyGetClassID(object.get()), kyOBJECT_CLASS);
    EXPECT_EQ(object.className(), "Counter");
    EXPECT_EQ(kyGetScalar(qvhost::getField(object.properties(), 0, "value")), 3.0);
    EXPECT_FALSE(qvhost::isSavedObject(object.get()));
    // The properties have to be a struct and the class name must not be empty. Each rule has its
    // own identifier.
    EXPECT_EQ(errorIdOf([] { Array::object("Bad", Array::scalar(1)); }), "kelmor:array:badObject");
    EXPECT_EQ(errorIdOf([] { Array::object("", Array::structArray({})); }), "kelmor:array:badClassName");
}

TEST(Sparse, CompressedColumnLayout) {
    // [1 0; 0 2; 3 0]
    Array s = Array::sparse(3, 2, {0, 2, 1}, {0, 2, 3}, {1, 3, 2});
    // Column starts {0, 2, 3} give the first column entries 0 and 1, with rows 0 and 2 and values
    // 1 and 3, and the second column entry 2, with row 1 and value 2.
    EXPECT_TRUE(kyIsSparse(s.get()));
    EXPECT_TRUE(kyIsNumeric(s.get()));
    // The element count covers the full 3 x 2 shape, zeros included. Only 3 entries are stored,
    // and values() returns just those.
    EXPECT_EQ(kyGetNumberOfElements(s.get()), 6u);
    EXPECT_EQ(qvhost::sparseStoredCount(s.get()), 3u);
    EXPECT_EQ(s.values<double>(), (std::vector<double>{1, 3, 2}));
    EXPECT_EQ(kyGetScalar(s.get()), 1.0);
    EXPECT_FALSE(kyIsIntVector(s.get()));
    Array complex = Array::sparse(2, 2, {1}, {0, 0, 1}, {4}, {5});
    EXPECT_TRUE(kyIsComplex(complex.get()));
    EXPECT_EQ(complex.imagData<double>()[0], 5.0);
    Array logical = Array::sparseLogical(2, 2, {0, 1}, {0, 1, 2}, {true, true});
    EXPECT_EQ(kyGetClassID(logical.get()), kyLOGICAL_CLASS);
    // Row index 2 is out of range for two rows, counting from 0. The next case has valid indices,
    // but 1 comes before 0 in the same column, so they are not ascending.
    EXPECT_EQ(errorIdOf([] { Array::sparse(2, 2, {2}, {0, 1, 1}, {1}); }), "kelmor:array:badSparse");
    EXPECT_EQ(errorIdOf([] { Array::sparse(2, 2, {1, 0}, {0, 2, 2}, {1, 1}); }), "kelmor:array:badSparse");
    EXPECT_EQ(errorIdOf([] { qvhost::createSparse(kyINT8_CLASS, 2, 2, 1, kyREAL); }), "kelmor:array:badClass");
}

TEST(Equality, DeepOverEveryProperty) {
    EXPECT_EQ(Array::row({1, 2}), Array::row({1, 2}));
    EXPECT_NE(Array::row({1, 2}), Array::row({1, 3}));
    // The same values in another shape are not equal. The following checks vary class, complexity
    // and sparseness in the same way; even a zero imaginary part makes a difference.
    EXPECT_NE(Array::row({1, 2}), Array::doubles({2, 1}, {1, 2}));
    EXPECT_NE(Array::scalar(1), Array::scalar(kySINGLE_CLASS, 1));
    EXPECT_NE(Array::scalar(1), Array::complexScalar(1, 0));
    EXPECT_NE(Array::scalar(1), Array::sparse(1, 1, {0}, {0, 1}, {1}));
    Array a = Array::cellArray({1, 2});
    Array b = Array::cellArray({1, 2});
    EXPECT_EQ(a, b);
    b.setCell(0, Array::string("x"));
    EXPECT_NE(a, b);
    // Two handles without an array are equal to each other, but not to a real array holding 0.
    EXPECT_EQ(Array(), Array());
    EXPECT_NE(Array(), Array::scalar(0));
    Array nested = Array::structArray({"c"});
    // The clone leaves b usable and puts a cell inside a struct, so the comparison has to descend
    // through both levels.
    nested.setField(0, "c", b.clone());
    EXPECT_EQ(nested, nested.clone());
}

TEST(ArrayApi, OwnershipAndDescribe) {
    Array a = Array::scalar(1);
    // After release() the handle is empty and the raw pointer has no owner, so it would leak
    // unless another Array takes it over, as b does next.
    kyArray* raw = a.release();
    EXPECT_FALSE(a);
    Array b(raw);
    Array c = std::move(b);
    EXPECT_FALSE(b);
    EXPECT_TRUE(c);
    EXPECT_EQ(qvhost::describe(c.get()), "double 1x1 [1]");
    EXPECT_EQ(qvhost::describe(Array::string("hi").get()), "char 1x2 'hi'");
    EXPECT_EQ(qvhost::describe(nullptr), "(no array)");
    // The element type given to of<T> has to match the class: doubles are refused for an int32
    // array rather than converted.
    EXPECT_EQ(errorIdOf([] { Array::of<double>(kyINT32_CLASS, {1, 1}, {1.0}); }), "kelmor:host:badValues");
}

}  // namespace
