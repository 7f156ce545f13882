// A pack followed by an unpack in one process, with the data messages'
// bytes copied across as MPI would move them: every array must come back
// exactly (class, dimensions, complexity, sparsity, data, nested content).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "qvmpi/refhost.hpp"
#include "tests/messages/transfer_support.hpp"

namespace {

using qvhost::Array;

// One array to send, with a name that both labels failures and picks out the cases needing a
// bitwise check. The array is built when the test calls make, not when the list is built, so the
// object case is made after its class has been registered.
struct RoundTripCase {
    std::string name;
    std::function<Array()> make;
};

// T must be the element type that classId stands for, since nothing here checks the pairing. The
// row holds both ends of the range, so a wrong width or signedness shows: for int8 it is -128, 0,
// 1, 127.
template <typename T>
Array extremes(kyClassID classId) {
    return Array::of<T>(classId, {1, 4}, {std::numeric_limits<T>::lowest(), T(0), T(1), std::numeric_limits<T>::max()});
}

Array nestedCell() {
    Array inner = Array::cellRow({});
    // Element 0 gets only "name" and element 1 only "values", so the other two fields stay unset
    // and have to survive the trip in that state too.
    Array s = Array::structArray({"name", "values"}, {1, 2});
    s.setField(0, "name", Array::string("first"));
    s.setField(1, "values", Array::of<std::int32_t>(kyINT32_CLASS, {2, 1}, {-7, 7}));
    std::vector<Array> elements;
    elements.push_back(Array::scalar(1));
    elements.push_back(std::move(s));
    elements.push_back(std::move(inner));
    elements.push_back(Array::complexDoubles({1, 2}, {1, 2}, {-1, -2}));
    return Array::cellRow(std::move(elements));
}

std::vector<RoundTripCase> cases() {
    // The lambda using inf captures it by value because it runs after cases() has returned.
    const double inf = std::numeric_limits<double>::infinity();
    return {
        {"double scalar", [] { return Array::scalar(3.25); }},
        {"negative zero", [] { return Array::scalar(-0.0); }},
        {"NaN", [] { return Array::scalar(std::numeric_limits<double>::quiet_NaN()); }},
        {"infinities",
         [inf] {
             return Array::doubles({1, 2}, {inf, -inf});
         }},
        {"double matrix",
         [] {
             return Array::doubles({2, 3}, {1, 2, 3, 4, 5, 6});
         }},
        {"double 3-D",
         [] {
             return Array::doubles({2, 1, 2}, {1.5, -2.5, 1e300, -1e-300});
         }},
        {"single",
         [] {
             return Array::of<float>(kySINGLE_CLASS, {1, 3}, {1.5f, -0.0f, 3e38f});
         }},
        {"int8", [] { return extremes<std::int8_t>(kyINT8_CLASS); }},
        {"uint8", [] { return extremes<std::uint8_t>(kyUINT8_CLASS); }},
        {"int16", [] { return extremes<std::int16_t>(kyINT16_CLASS); }},
        {"uint16", [] { return extremes<std::uint16_t>(kyUINT16_CLASS); }},
        {"int32", [] { return extremes<std::int32_t>(kyINT32_CLASS); }},
        {"uint32", [] { return extremes<std::uint32_t>(kyUINT32_CLASS); }},
        {"int64", [] { return extremes<std::int64_t>(kyINT64_CLASS); }},
        {"uint64", [] { return extremes<std::uint64_t>(kyUINT64_CLASS); }},
        {"1x1 single", [] { return Array::scalar(kySINGLE_CLASS, 0.5); }},
        {"1x1 int32", [] { return Array::scalar(kyINT32_CLASS, -3); }},
        {"empty 0x0 double",
         [] {
             return Array::numeric(kyDOUBLE_CLASS, {0, 0});
         }},
        {"empty 0x5 uint16",
         [] {
             return Array::numeric(kyUINT16_CLASS, {0, 5});
         }},
        {"empty 3x0x2 int8",
         [] {
             return Array::numeric(kyINT8_CLASS, {3, 0, 2});
         }},
        {"55 dimensions",
         [] {
             // The list is 54 ones and a final 2, hence two elements whatever the number of
             // dimensions.
             return Array::doubles(qvtest::manyDims(55), {1, 2});
         }},
        {"56 dimensions",
         [] {
             return Array::doubles(qvtest::manyDims(56), {3, 4});
         }},
        {"complex scalar", [] { return Array::complexScalar(1, -1); }},
        {"complex matrix",
         [] {
             return Array::complexDoubles({2, 1}, {1, 2}, {3, 4});
         }},
        {"complex int16",
         [] {
             std::vector<std::int16_t> imag = {-5, 5};
             return Array::of<std::int16_t>(kyINT16_CLASS, {1, 2}, {1, 2}, &imag);
         }},
        {"sparse",
         [] {
             // The second list gives each column's start: column 0 holds 1 in row 0 and 2 in row
             // 3, column 1 is empty, and column 2 holds 3 in row 1. The empty middle column shows
             // up as the repeated 2.
             return Array::sparse(4, 3, {0, 3, 1}, {0, 2, 2, 3}, {1, 2, 3});
         }},
        {"sparse complex",
         [] {
             return Array::sparse(2, 2, {1}, {0, 0, 1}, {5}, {-5});
         }},
        {"sparse scalar",
         [] {
             // This must come back sparse, not as an ordinary 1-by-1 double of the same value.
             return Array::sparse(1, 1, {0}, {0, 1}, {9});
         }},
        {"sparse logical",
         [] {
             return Array::sparseLogical(3, 1, {2}, {0, 1}, {true});
         }},
        {"logical",
         [] {
             return Array::logical({2, 2}, {true, false, false, true});
         }},
        {"logical scalar", [] { return Array::logicalScalar(false); }},
        {"char", [] { return Array::string("labs talk"); }},
        {"empty char", [] { return Array::string(""); }},
        {"empty cell",
         [] {
             return Array::cellArray({0, 0});
         }},
        {"nested cell", nestedCell},
        {"struct array",
         [] {
             return Array::structArray({"a", "b"}, {2, 2});
         }},
        {"object",
         [] {
             return Array::object("Point", Array::structArray({"x", "y"}));
         }},
    };
}

// Every case runs once per way of delivering the header, with a freshly made array each time. The
// class has to be registered before make builds the object case, and the closing reset keeps it
// from reaching later tests.
TEST(RoundTrip, EveryArrayComesBackExactly) {
    qvhost::resetTestState();
    qvhost::registerObjectClass("Point");
    for (qvtest::HeaderDelivery delivery : {qvtest::HeaderDelivery::PointToPoint, qvtest::HeaderDelivery::Broadcast}) {
        for (const RoundTripCase& c : cases()) {
            SCOPED_TRACE(c.name + (delivery == qvtest::HeaderDelivery::Broadcast ? " (broadcast)" : ""));
            Array sent = c.make();
            // Comparing received with sent would miss a transfer that altered both alike, so a
            // copy taken beforehand shows whether the sender's array stayed as it was.
            Array copy = sent.clone();
            Array received = qvtest::transfer(sent, delivery);
            // transfer returns an empty Array when copying the data messages failed fatally, so
            // the test stops here before looking inside it.
            ASSERT_TRUE(received);
            EXPECT_EQ(received, sent);
            EXPECT_NE(received.get(), sent.get());
            EXPECT_EQ(sent, copy) << "the sender's array changed";
            // Numerically -0.0 equals 0.0, and NaN equals nothing, so these two cases compare the
            // eight bytes of the value.
            if (c.name == "NaN" || c.name == "negative zero") {
                double got = received.scalarValue();
                double want = sent.scalarValue();
                EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << "bits differ";
            }
        }
    }
    qvhost::resetTestState();
}

// The save and load hooks undo each other: one reduces the object to its "v", the other wraps that
// value in a new object. Sending it alone and inside a cell covers an object at the top level and
// one met while serialising a container. Results alone are compared; hook calls are not counted.
TEST(RoundTrip, ObjectsWithHooksComeBackThroughTheirLoadHook) {
    qvhost::resetTestState();
    // The saved form is the properties' "v" alone; loading rebuilds the object.
    qvhost::registerObjectClass(
        "Packed",
        [](const kyArray* object) { return Array::copyOf(qvhost::getField(qvhost::objectProperties(object), 0, "v")); },
        [](const kyArray* saved) {
            Array properties = Array::structArray({"v"});
            properties.setField(0, "v", Array::copyOf(saved));
            return Array::object("Packed", std::move(properties));
        });
    Array properties = Array::structArray({"v"});
    properties.setField(0, "v", Array::row({4, 5, 6}));
    Array packed = Array::object("Packed", std::move(properties));
    std::vector<Array> elements;
    // A clone goes into the cell because the original is still sent on its own below.
    elements.push_back(packed.clone());
    Array nested = Array::cellRow(std::move(elements));

    EXPECT_EQ(qvtest::transfer(packed), packed);
    EXPECT_EQ(qvtest::transfer(nested), nested);
    qvhost::resetTestState();
}

}  // namespace
