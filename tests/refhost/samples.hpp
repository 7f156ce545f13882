// Sample arrays of every class for the tests that move arrays through the
// gateway. Every lab builds the same list, so receivers compare with their own.
#ifndef QVMPI_TESTS_REFHOST_SAMPLES_HPP
#define QVMPI_TESTS_REFHOST_SAMPLES_HPP

#include <string>
#include <utility>
#include <vector>

#include "qvmpi/refhost.hpp"

namespace refhosttest {

// An object of class "SamplePoint" with properties x and label; its class's
// hooks (registerSampleClass) save it as the double x and load it back.
inline qvhost::Array samplePoint(double x) {
    qvhost::Array props = qvhost::Array::structArray({"x", "label"});
    props.setField(0, "x", qvhost::Array::scalar(x));
    // The label is the same for every object, so x alone determines it. That is why a hook that
    // saves just x can rebuild an equal object.
    props.setField(0, "label", qvhost::Array::string("point"));
    return qvhost::Array::object("SamplePoint", std::move(props));
}

// Must run before a lab sends or receives a sample object. With the hooks in place samplePoint(7)
// is saved as the double 7, and loading calls samplePoint(7) again. The Labs fixture registers the
// class before each test and clears it afterwards.
inline void registerSampleClass() {
    qvhost::registerObjectClass(
        "SamplePoint",
        [](const kyArray* object) {
            return qvhost::Array::scalar(kyGetScalar(qvhost::getField(qvhost::objectProperties(object), 0, "x")));
        },
        [](const kyArray* saved) { return samplePoint(kyGetScalar(saved)); });
}

// The order matters as much as the contents: the send test uses the position plus one as the
// message tag, and the receiver compares with the entry at the same position of its own list.
inline std::vector<std::pair<std::string, qvhost::Array>> sampleArrays() {
    using qvhost::Array;
    std::vector<std::pair<std::string, Array>> samples;
    samples.emplace_back("double scalar", Array::scalar(2.5));
    samples.emplace_back("double 3x4", Array::doubles({3, 4}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    samples.emplace_back("double 0x3", Array::numeric(kyDOUBLE_CLASS, {0, 3}));
    samples.emplace_back("double 2x2x3", Array::numeric(kyDOUBLE_CLASS, {2, 2, 3}));
    samples.emplace_back("single", Array::of<float>(kySINGLE_CLASS, {1, 3}, {1.5f, -2, 3}));
    samples.emplace_back("int8", Array::of<std::int8_t>(kyINT8_CLASS, {2, 1}, {-8, 8}));
    samples.emplace_back("uint8 scalar", Array::scalar(kyUINT8_CLASS, 200));
    samples.emplace_back("int16", Array::of<std::int16_t>(kyINT16_CLASS, {1, 2}, {-300, 300}));
    // 60000 does not fit in a signed 16-bit integer, so reading the data with the wrong signedness
    // would show. The uint8 and uint32 values are chosen the same way.
    samples.emplace_back("uint16", Array::of<std::uint16_t>(kyUINT16_CLASS, {1, 2}, {1, 60000}));
    samples.emplace_back("int32", Array::of<std::int32_t>(kyINT32_CLASS, {1, 2}, {-70000, 70000}));
    samples.emplace_back("uint32", Array::of<std::uint32_t>(kyUINT32_CLASS, {1, 1}, {4000000000u}));
    samples.emplace_back("int64", Array::of<std::int64_t>(kyINT64_CLASS, {1, 2}, {-(std::int64_t(1) << 40), 5}));
    // All 64 bits are set. A double cannot hold 2^64 - 1 exactly, so a detour through double would
    // change it.
    samples.emplace_back("uint64", Array::of<std::uint64_t>(kyUINT64_CLASS, {1, 1}, {~std::uint64_t(0)}));
    samples.emplace_back("complex", Array::complexDoubles({1, 2}, {1, 2}, {-3, 4}));
    samples.emplace_back("logical", Array::logical({2, 2}, {true, false, false, true}));
    samples.emplace_back("char", Array::string("labs talk"));
    // The lists are row indices, column starts and values. Column 0 owns entries 0 and 1, which
    // are 1 in row 0 and 3 in row 2; column 1 owns entry 2, which is 2 in row 1.
    samples.emplace_back("sparse", Array::sparse(3, 2, {0, 2, 1}, {0, 2, 3}, {1, 3, 2}));
    samples.emplace_back("sparse logical", Array::sparseLogical(2, 2, {1}, {0, 0, 1}, {true}));
    // Element 1 is left unset on purpose of coverage, so an element that was never assigned
    // travels too.
    Array cell = Array::cellArray({1, 3});
    cell.setCell(0, Array::string("in a cell"));
    cell.setCell(2, Array::cellArray({0, 0}));
    samples.emplace_back("cell", std::move(cell));
    Array s = Array::structArray({"a", "b"}, {1, 2});
    s.setField(0, "a", Array::row({1, 2, 3}));
    s.setField(1, "b", Array::string("bee"));
    samples.emplace_back("struct 1x2", std::move(s));
    samples.emplace_back("object", samplePoint(7));
    std::vector<Array> withObject;
    withObject.push_back(samplePoint(8));
    withObject.push_back(Array::scalar(kyINT32_CLASS, 9));
    samples.emplace_back("object in a cell", Array::cellRow(std::move(withObject)));
    return samples;
}

// Runs f; skips the test when the gateway build still has the stand-in lab
// functions ("kelmor:mpigateway:notavailable").
template <class F>
bool labFunctionsAvailable(F&& f) {
    try {
        f();
    } catch (const qvhost::HostError& error) {
        // This one identifier means the functions are unavailable. Any other host error is thrown
        // on, so the test fails instead of being skipped.
        if (error.identifier() == "kelmor:mpigateway:notavailable") return false;
        throw;
    }
    return true;
}

}  // namespace refhosttest

#endif
