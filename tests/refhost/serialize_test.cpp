// kySerialize / kyDeserialize: round trips over every class and shape, and
// hostile streams (every truncation, lying lengths, unknown codes, absurd
// counts, byte flips), which must raise HostError and never crash or leak.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "qvmpi/refhost.hpp"
#include "tests/support/host_errors.hpp"

namespace {

using qvhost::Array;
using qvhost::HostError;
using Bytes = std::vector<unsigned char>;

// Copies the bytes out, so the result stays valid after the stream array is freed. It uses EXPECT
// because the ASSERT macros need a function that returns void.
Bytes serialize(const kyArray* array) {
    Array stream(kySerialize(array));
    EXPECT_EQ(stream.classId(), kyUINT8_CLASS);
    EXPECT_EQ(stream.dims().at(0), 1u);
    const auto* data = stream.data<unsigned char>();
    return Bytes(data, data + stream.numel());
}

// The returned Array owns what was read. A refused stream leaves as a HostError, which errorIdOf
// turns into its identifier.
Array deserialize(const Bytes& bytes) { return Array(kyDeserialize(bytes.data(), bytes.size())); }

// Catches HostError and nothing else, so another kind of exception, such as a failed allocation,
// escapes and fails the test. An array that was read successfully is destroyed at once.
std::string errorIdOf(const Bytes& bytes) {
    try {
        Array result = deserialize(bytes);
    } catch (const HostError& error) {
        return error.identifier();
    }
    return "(no error)";
}

// --- samples ---------------------------------------------------------------------------

template <class T>
Array counting(kyClassID classId, const std::vector<kySize>& dims, bool isComplex) {
    Array a = Array::numeric(classId, dims, isComplex ? kyCOMPLEX : kyREAL);
    T* re = a.data<T>();
    // T must be the element type of classId, a pairing that countingOf makes. The real part runs
    // 1, 4, 7 and the imaginary part 7, 8, 9, so swapped or shifted parts would not compare equal.
    for (kySize i = 0; i < a.numel(); ++i) re[i] = static_cast<T>(i * 3 + 1);
    if (isComplex) {
        T* im = a.imagData<T>();
        for (kySize i = 0; i < a.numel(); ++i) im[i] = static_cast<T>(i + 7);
    }
    return a;
}

// Turns the class known at run time into the element type that counting needs at compile time.
// Char is filled as 16-bit units and logical as bytes, and both ignore isComplex.
Array countingOf(kyClassID classId, const std::vector<kySize>& dims, bool isComplex) {
    switch (classId) {
        case kyDOUBLE_CLASS:
            return counting<double>(classId, dims, isComplex);
        case kySINGLE_CLASS:
            return counting<float>(classId, dims, isComplex);
        case kyINT8_CLASS:
            return counting<std::int8_t>(classId, dims, isComplex);
        case kyUINT8_CLASS:
            return counting<std::uint8_t>(classId, dims, isComplex);
        case kyINT16_CLASS:
            return counting<std::int16_t>(classId, dims, isComplex);
        case kyUINT16_CLASS:
            return counting<std::uint16_t>(classId, dims, isComplex);
        case kyINT32_CLASS:
            return counting<std::int32_t>(classId, dims, isComplex);
        case kyUINT32_CLASS:
            return counting<std::uint32_t>(classId, dims, isComplex);
        case kyINT64_CLASS:
            return counting<std::int64_t>(classId, dims, isComplex);
        case kyUINT64_CLASS:
            return counting<std::uint64_t>(classId, dims, isComplex);
        case kyCHAR_CLASS:
            return counting<std::uint16_t>(classId, dims, false);
        case kyLOGICAL_CLASS: {
            Array a = Array::numeric(kyLOGICAL_CLASS, dims);
            // Gives true, false, false, true and so on, storing just 0 and 1.
            for (kySize i = 0; i < a.numel(); ++i) a.data<std::uint8_t>()[i] = i % 3 == 0;
            return a;
        }
        default:
            return Array();
    }
}

// The label is fixed, so an object is determined by x. The hooks in ObjectsWithHooks rely on this
// when they save x alone and rebuild the object here.
Array pointObject(double x) {
    Array props = Array::structArray({"x", "label"});
    props.setField(0, "x", Array::scalar(x));
    props.setField(0, "label", Array::string("pt"));
    return Array::object("RtPoint", std::move(props));
}

// Packs many kinds of value into one short stream: complex, sparse, struct, logical, a 3-D integer
// block, text and an empty cell. The fields "flags" of element 0 and "name" of element 1 stay
// unset, so unset fields are covered too.
Array nestedSample() {
    Array inner = Array::cellArray({2, 1});
    inner.setCell(0, Array::complexDoubles({1, 2}, {1, 2}, {-1, -2}));
    inner.setCell(1, Array::sparse(3, 2, {0, 2, 1}, {0, 2, 3}, {1, 3, 2}));
    Array s = Array::structArray({"name", "data", "flags"}, {1, 2});
    s.setField(0, "name", Array::string("first"));
    s.setField(0, "data", std::move(inner));
    s.setField(1, "flags", Array::logical({1, 3}, {true, false, true}));
    s.setField(1, "data", countingOf(kyINT64_CLASS, {2, 2, 2}, false));
    std::vector<Array> top;
    top.push_back(std::move(s));
    top.push_back(Array::string("tail"));
    // The truncation test replaces this element at index 2 with an object, so the row must keep at
    // least three elements.
    top.push_back(Array::cellArray({0, 3}));
    return Array::cellRow(std::move(top));
}

struct Case {
    std::string name;
    // Builds the array on demand, so the test holds one case's array at a time rather than all of
    // them together.
    std::function<Array()> make;
};

std::vector<Case> roundTripCases() {
    std::vector<Case> cases;
    const kyClassID dataClasses[] = {kyDOUBLE_CLASS, kySINGLE_CLASS, kyINT8_CLASS,  kyUINT8_CLASS,
                                     kyINT16_CLASS,  kyUINT16_CLASS, kyINT32_CLASS, kyUINT32_CLASS,
                                     kyINT64_CLASS,  kyUINT64_CLASS, kyCHAR_CLASS,  kyLOGICAL_CLASS};
    // Zeros stand in different positions because an empty array must keep its exact dimensions
    // though it has no data. The inner ones of {2, 1, 1, 3} must stay as well.
    const std::vector<std::vector<kySize>> shapes = {{1, 1},       {1, 5}, {4, 1}, {3, 4}, {2, 3, 4},
                                                     {2, 1, 1, 3}, {0, 0}, {1, 0}, {0, 5}, {3, 0, 2}};
    for (kyClassID classId : dataClasses) {
        for (const auto& dims : shapes) {
            for (bool isComplex : {false, true}) {
                // These two classes have no complex form. The loops therefore yield 10 * 10 * 2 +
                // 2 * 10 = 220 cases.
                if (isComplex && (classId == kyCHAR_CLASS || classId == kyLOGICAL_CLASS)) continue;
                std::string name =
                    qvhost::describe(Array::numeric(classId, dims).get()) + (isComplex ? " complex" : "");
                // Captures by copy, because the function runs after the loop variables are gone.
                cases.push_back({name, [=] { return countingOf(classId, dims, isComplex); }});
            }
        }
    }
    cases.push_back({"string", [] { return Array::string("hello, labs"); }});
    cases.push_back({"empty string", [] { return Array::string(""); }});
    // The test compares with ==, so this case relies on Array treating two NaNs as equal. The byte
    // comparison of the second stream also covers the sign of -0.0.
    cases.push_back({"NaN and -0", [] {
                         return Array::row(
                             {std::numeric_limits<double>::quiet_NaN(), -0.0, std::numeric_limits<double>::infinity()});
                     }});
    cases.push_back({"sparse double", [] { return Array::sparse(3, 2, {0, 2, 1}, {0, 2, 3}, {1, 3, 2}); }});
    // The column starts 0, 0, 1, 1 leave columns 0 and 2 empty; column 1 holds 4+5i in row 1.
    cases.push_back({"sparse complex", [] { return Array::sparse(2, 3, {1}, {0, 0, 1, 1}, {4}, {5}); }});
    cases.push_back({"sparse logical", [] { return Array::sparseLogical(2, 2, {0, 1}, {0, 1, 2}, {true, true}); }});
    // There is one more column start than there are columns: five for four columns, and a single 0
    // when there are no columns.
    cases.push_back({"sparse all zero", [] { return Array::sparse(4, 4, {}, {0, 0, 0, 0, 0}, {}); }});
    cases.push_back({"sparse 0x0", [] { return Array::sparse(0, 0, {}, {0}, {}); }});
    cases.push_back({"sparse 5x0", [] { return Array::sparse(5, 0, {}, {0}, {}); }});
    cases.push_back({"sparse with spare capacity", [] {
                         // Reserves room for 9 entries and stores one. The number in use is the
                         // last column start, which is 1 here, not the capacity.
                         Array s(qvhost::createSparse(kyDOUBLE_CLASS, 3, 3, 9, kyREAL));
                         qvhost::sparseRowIndices(s.get())[0] = 2;
                         kySize* jc = qvhost::sparseColumnStarts(s.get());
                         // Column 0 ends after the one entry, and columns 1 and 2 are empty
                         // because they start and end at 1. The entry is 8 in row 2.
                         jc[1] = jc[2] = jc[3] = 1;
                         s.data<double>()[0] = 8;
                         return s;
                     }});
    cases.push_back({"cell 2x3 empty elements", [] { return Array::cellArray({2, 3}); }});
    cases.push_back({"cell 0x0", [] { return Array::cellArray({0, 0}); }});
    cases.push_back({"cell 1x0", [] { return Array::cellArray({1, 0}); }});
    cases.push_back({"cell 2x2x2", [] {
                         Array c = Array::cellArray({2, 2, 2});
                         for (kySize i = 0; i < 8; ++i) c.setCell(i, Array::scalar(static_cast<double>(i)));
                         return c;
                     }});
    cases.push_back({"nested", nestedSample});
    cases.push_back({"struct without fields", [] { return Array::structArray({}); }});
    cases.push_back({"struct 0x0 with fields", [] { return Array::structArray({"a", "b"}, {0, 0}); }});
    cases.push_back({"struct 2x2", [] {
                         Array s = Array::structArray({"v"}, {2, 2});
                         for (kySize i = 0; i < 4; ++i) s.setField(i, "v", Array::row({double(i), double(i * i)}));
                         return s;
                     }});
    cases.push_back({"object", [] { return pointObject(4); }});
    cases.push_back({"object array 1x2", [] {
                         Array props = Array::structArray({"x"}, {1, 2});
                         // Element 0 keeps its x unset, so the object array carries one assigned
                         // and one unassigned property.
                         props.setField(1, "x", Array::string("second"));
                         return Array::object("RtPair", std::move(props));
                     }});
    cases.push_back({"objects nested in a cell", [] {
                         std::vector<Array> v;
                         v.push_back(pointObject(1));
                         v.push_back(pointObject(2));
                         return Array::cellRow(std::move(v));
                     }});
    cases.push_back({"deep nesting (200 levels)", [] {
                         Array a = Array::scalar(1);
                         // 200 levels must pass, while 300 are refused both in writing and in
                         // reading by the tests further down.
                         for (int i = 0; i < 200; ++i) {
                             std::vector<Array> v;
                             v.push_back(std::move(a));
                             a = Array::cellRow(std::move(v));
                         }
                         return a;
                     }});
    cases.push_back({"large double block", [] { return countingOf(kyDOUBLE_CLASS, {1000, 1000}, false); }});
    return cases;
}

TEST(RoundTrip, EveryClassAndShape) {
    for (const Case& c : roundTripCases()) {
        SCOPED_TRACE(c.name);
        Array original = c.make();
        Bytes bytes = serialize(original.get());
        Array back = deserialize(bytes);
        EXPECT_EQ(back, original) << back << " vs " << original;
        // Compares bytes as well as arrays, which catches a difference that == on arrays might
        // accept.
        EXPECT_EQ(serialize(back.get()), bytes) << "a second trip gives the same stream";
    }
}

TEST(RoundTrip, StreamStartsWithMagicAndVersion) {
    Bytes bytes = serialize(Array::scalar(1).get());
    // Stops the test here if the stream is too short for the element reads that follow.
    ASSERT_GE(bytes.size(), 5u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "QVHS");
    EXPECT_EQ(bytes[4], 1u);
    // magic, version, class, flags, numDims (4), 2 dims (16), 8 data bytes
    EXPECT_EQ(bytes.size(), 5u + 1 + 1 + 4 + 16 + 8);
}

TEST(RoundTrip, ObjectsWithHooks) {
    qvhost::clearObjectClasses();
    // The hooks capture both counters by reference, so they must not run once this test has
    // returned.
    int saves = 0;
    int loads = 0;
    // Saved form: the x property alone, as a double scalar; loaded back as a full object.
    qvhost::registerObjectClass(
        "RtPoint",
        [&](const kyArray* object) {
            ++saves;
            return Array::scalar(kyGetScalar(qvhost::getField(qvhost::objectProperties(object), 0, "x")));
        },
        [&](const kyArray* saved) {
            ++loads;
            return pointObject(kyGetScalar(saved));
        });

    // The top-level object, as the gateway's serialising payload does it.
    Array point = pointObject(6);
    // For an object of a registered class this runs the save hook and returns a new array, which
    // the caller has to free. For anything else it returns its argument, as the cell below shows.
    const kyArray* toSave = inRunSaveObjFunction(point.get());
    // Has to stop the test on failure: wrapping the same pointer in a second Array would free it
    // twice.
    ASSERT_NE(toSave, point.get());
    Array savedForm(const_cast<kyArray*>(toSave));
    Bytes bytes = serialize(savedForm.get());
    // Still one, so serialising the saved form did not run the save hook again.
    EXPECT_EQ(saves, 1);
    Array back = deserialize(bytes);
    // Reading a stream does not run the load hooks. The array stays in its saved form until the
    // next call loads it in place, and validation comes after that.
    EXPECT_TRUE(qvhost::isSavedObject(back.get()));
    inRunLoadObjFunction(back.get());
    inValidateLoadedObject(back.get());
    EXPECT_EQ(loads, 1);
    EXPECT_EQ(back, point);

    // Nested objects are saved by kySerialize itself and loaded innermost first.
    Array cell = Array::cellArray({1, 2});
    cell.setCell(0, pointObject(1));
    Array s = Array::structArray({"p"});
    s.setField(0, "p", pointObject(2));
    cell.setCell(1, std::move(s));
    EXPECT_EQ(inRunSaveObjFunction(cell.get()), cell.get());
    Bytes nested = serialize(cell.get());
    // One save from the first part plus one for each of the two nested objects.
    EXPECT_EQ(saves, 3);
    Array nestedBack = deserialize(nested);
    // The nested objects are still in their saved form here, so the cell cannot equal the original
    // until the load call has replaced them.
    EXPECT_NE(nestedBack, cell);
    inRunLoadObjFunction(nestedBack.get());
    inValidateLoadedObject(nestedBack.get());
    EXPECT_EQ(nestedBack, cell);

    // Without the class the loaded objects are refused.
    qvhost::clearObjectClasses();
    // With no class registered there is no save hook, so the object is written with its
    // properties. Reading it succeeds, and the refusal comes from the validation step.
    Array unknown = deserialize(serialize(pointObject(3).get()));
    const qvhost::HostError error = qvtest::errorOf([&] { inValidateLoadedObject(unknown.get()); });
    EXPECT_EQ(error.identifier(), "kelmor:object:unknownClass");
}

TEST(Serialize, RefusesWhatItCannotWrite) {
    Array a = Array::scalar(1);
    // 300 nested cells are too deep to write, whereas the round trip with 200 succeeds.
    for (int i = 0; i < 300; ++i) {
        std::vector<Array> v;
        v.push_back(std::move(a));
        a = Array::cellRow(std::move(v));
    }
    EXPECT_THROW(kySerialize(a.get()), HostError);
    EXPECT_THROW(kySerialize(nullptr), HostError);
}

// --- hostile streams ------------------------------------------------------------------------

class StreamBuilder {
public:
    // Writes the magic and version 1. Cases with a bad magic or version leave it out and spell
    // those bytes themselves.
    StreamBuilder& header() {
        bytes_.insert(bytes_.end(), {'Q', 'V', 'H', 'S', 1});
        return *this;
    }
    StreamBuilder& u8(std::uint8_t v) {
        bytes_.push_back(v);
        return *this;
    }
    // Copies the integer as it lies in memory, so the builder's streams use the byte order of the
    // machine running the test.
    StreamBuilder& u32(std::uint32_t v) { return raw(&v, 4); }
    StreamBuilder& u64(std::uint64_t v) { return raw(&v, 8); }
    // Writes the head common to all values; the caller appends what belongs to the class. In the
    // table flag 1 marks complex, 2 sparse and 4 the saved form. The dimension count always
    // matches the list here, so a stream that lies about it has to write the head by hand. A head
    // with two dimensions takes 1 + 1 + 4 + 16 = 22 bytes.
    StreamBuilder& value(kyClassID classId, std::uint8_t flags, std::vector<std::uint64_t> dims) {
        u8(static_cast<std::uint8_t>(classId)).u8(flags).u32(static_cast<std::uint32_t>(dims.size()));
        for (auto d : dims) u64(d);
        return *this;
    }
    // A 32-bit length followed by the characters, with no terminator. An empty string gives a
    // length of 0 and nothing more.
    StreamBuilder& text(const std::string& t) {
        u32(static_cast<std::uint32_t>(t.size()));
        return raw(t.data(), t.size());
    }
    StreamBuilder& zeros(std::size_t n) {
        bytes_.insert(bytes_.end(), n, 0);
        return *this;
    }
    Bytes build() const { return bytes_; }

private:
    StreamBuilder& raw(const void* p, std::size_t n) {
        const auto* b = static_cast<const unsigned char*>(p);
        bytes_.insert(bytes_.end(), b, b + n);
        return *this;
    }
    Bytes bytes_;
};

const std::string kCorrupt = "kelmor:deserialize:corrupt";

TEST(Corrupt, EveryTruncationOfASampleStream) {
    // Without hooks the object is written with its class name and properties, and it compares
    // equal after reading without a load step.
    qvhost::clearObjectClasses();
    Array sample = nestedSample();
    // Adds an object, so that the cuts below also fall inside a class name and its properties.
    sample.setCell(2, pointObject(5));
    Bytes bytes = serialize(sample.get());
    // The whole stream must be readable first, or refusing its prefixes would prove nothing.
    ASSERT_EQ(deserialize(bytes), sample);
    // Starts at the empty prefix and ends one byte short of the whole stream.
    for (std::size_t length = 0; length < bytes.size(); ++length) {
        Bytes prefix(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
        ASSERT_EQ(errorIdOf(prefix), kCorrupt) << "prefix of " << length << " of " << bytes.size() << " bytes";
    }
    Bytes longer = bytes;
    // A single byte after a complete value is refused too, so the reader must use up the stream
    // exactly.
    longer.push_back(0);
    EXPECT_EQ(errorIdOf(longer), kCorrupt);
    EXPECT_THROW(kyDeserialize(nullptr, 10), HostError);
}

TEST(Corrupt, TableOfHostileStreams) {
    // Two such dimensions multiply to 2^80, which wraps to 0 in 64 bits. One of them alone does
    // not overflow, so those cases must be refused by comparing with what the stream can hold,
    // before memory is reserved for the count.
    const std::uint64_t huge = std::uint64_t(1) << 40;
    // max * max wraps to 1 in 64 bits, so an unchecked product would look like a single element.
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    struct Hostile {
        const char* name;
        Bytes bytes;
        std::string identifier;
    };
    // A sparse value continues after its head with the stored count, the column starts, the row
    // indices and the values. In "sparse row index out of range" a 2-by-1 matrix stores one entry,
    // its column starts are 0 and 1, and its row index is 2, though just rows 0 and 1 exist.
    std::vector<Hostile> cases = {
        {"bad magic", StreamBuilder().u8('Q').u8('V').u8('H').u8('X').u8(1).value(kyDOUBLE_CLASS, 0, {0, 0}).build(),
         kCorrupt},
        {"version 2", StreamBuilder().u8('Q').u8('V').u8('H').u8('S').u8(2).value(kyDOUBLE_CLASS, 0, {0, 0}).build(),
         "kelmor:deserialize:unsupportedVersion"},
        {"class code 0", StreamBuilder().header().value(kyUNKNOWN_CLASS, 0, {0, 0}).build(), kCorrupt},
        {"class code 5 (void)", StreamBuilder().header().value(kyVOID_CLASS, 0, {0, 0}).build(), kCorrupt},
        {"class code 16 (function)", StreamBuilder().header().value(kyFUNCTION_CLASS, 0, {0, 0}).build(), kCorrupt},
        {"class code 17", StreamBuilder().header().value(static_cast<kyClassID>(17), 0, {0, 0}).build(), kCorrupt},
        {"class code 255", StreamBuilder().header().value(static_cast<kyClassID>(255), 0, {0, 0}).build(), kCorrupt},
        {"unknown flag", StreamBuilder().header().value(kyDOUBLE_CLASS, 8, {0, 0}).build(), kCorrupt},
        {"complex char", StreamBuilder().header().value(kyCHAR_CLASS, 1, {0, 0}).build(), kCorrupt},
        {"sparse int8", StreamBuilder().header().value(kyINT8_CLASS, 2, {0, 0}).u64(0).u64(0).build(), kCorrupt},
        {"saved-form double", StreamBuilder().header().value(kyDOUBLE_CLASS, 4, {0, 0}).build(), kCorrupt},
        {"zero dimensions", StreamBuilder().header().value(kyDOUBLE_CLASS, 0, {}).build(), kCorrupt},
        {"one dimension", StreamBuilder().header().value(kyDOUBLE_CLASS, 0, {0}).build(), kCorrupt},
        {"4 billion dimensions", StreamBuilder().header().u8(kyDOUBLE_CLASS).u8(0).u32(0xffffffffu).u64(1).build(),
         kCorrupt},
        {"double 2^40 x 2^40", StreamBuilder().header().value(kyDOUBLE_CLASS, 0, {huge, huge}).zeros(64).build(),
         kCorrupt},
        {"element count overflows", StreamBuilder().header().value(kyUINT8_CLASS, 0, {max, max}).build(), kCorrupt},
        {"data longer than the stream", StreamBuilder().header().value(kyDOUBLE_CLASS, 0, {1, 3}).zeros(16).build(),
         kCorrupt},
        {"complex missing its imaginary block",
         StreamBuilder().header().value(kyDOUBLE_CLASS, 1, {1, 1}).zeros(8).build(), kCorrupt},
        {"cell of 2^40 elements", StreamBuilder().header().value(kyCELL_CLASS, 0, {huge, 1}).zeros(100).build(),
         kCorrupt},
        {"cell element missing",
         StreamBuilder().header().value(kyCELL_CLASS, 0, {1, 2}).value(kyDOUBLE_CLASS, 0, {0, 0}).build(), kCorrupt},
        {"struct with 2^32-1 fields",
         StreamBuilder().header().value(kySTRUCT_CLASS, 0, {1, 1}).u32(0xffffffffu).build(), kCorrupt},
        {"struct of 2^40 elements",
         StreamBuilder().header().value(kySTRUCT_CLASS, 0, {huge, 1}).u32(1).text("a").build(), kCorrupt},
        {"field name longer than the stream",
         StreamBuilder().header().value(kySTRUCT_CLASS, 0, {1, 1}).u32(1).u32(1000).zeros(10).build(), kCorrupt},
        {"empty field name", StreamBuilder().header().value(kySTRUCT_CLASS, 0, {1, 1}).u32(1).text("").build(),
         kCorrupt},
        {"duplicate field names",
         StreamBuilder().header().value(kySTRUCT_CLASS, 0, {0, 0}).u32(2).text("a").text("a").build(), kCorrupt},
        {"class name longer than the stream",
         StreamBuilder().header().value(kyOBJECT_CLASS, 0, {1, 1}).u32(0xfffffff0u).zeros(30).build(), kCorrupt},
        {"object without class name",
         StreamBuilder()
             .header()
             .value(kyOBJECT_CLASS, 0, {1, 1})
             .text("")
             .value(kySTRUCT_CLASS, 0, {1, 1})
             .u32(0)
             .build(),
         kCorrupt},
        {"object with double properties",
         StreamBuilder().header().value(kyOBJECT_CLASS, 0, {1, 1}).text("C").value(kyDOUBLE_CLASS, 0, {0, 0}).build(),
         kCorrupt},
        {"object of another size than its properties",
         StreamBuilder()
             .header()
             .value(kyOBJECT_CLASS, 0, {1, 2})
             .text("C")
             .value(kySTRUCT_CLASS, 0, {1, 1})
             .u32(0)
             .build(),
         kCorrupt},
        {"sparse 3-D", StreamBuilder().header().value(kyDOUBLE_CLASS, 2, {1, 1, 2}).u64(0).zeros(24).build(), kCorrupt},
        {"sparse storing more than it has",
         StreamBuilder().header().value(kyDOUBLE_CLASS, 2, {1, 1}).u64(2).u64(0).u64(2).u64(0).u64(0).zeros(16).build(),
         kCorrupt},
        {"sparse with 2^40 stored elements",
         StreamBuilder().header().value(kyDOUBLE_CLASS, 2, {huge, huge}).u64(huge).zeros(64).build(), kCorrupt},
        {"sparse with 2^40 columns",
         StreamBuilder().header().value(kyDOUBLE_CLASS, 2, {1, huge}).u64(0).zeros(64).build(), kCorrupt},
        {"sparse column starts not from 0",
         StreamBuilder().header().value(kyDOUBLE_CLASS, 2, {2, 1}).u64(1).u64(1).u64(1).u64(0).zeros(8).build(),
         kCorrupt},
        {"sparse column starts decrease",
         StreamBuilder().header().value(kyDOUBLE_CLASS, 2, {2, 2}).u64(1).u64(0).u64(2).u64(1).u64(0).zeros(8).build(),
         kCorrupt},
        {"sparse row index out of range",
         StreamBuilder().header().value(kyDOUBLE_CLASS, 2, {2, 1}).u64(1).u64(0).u64(1).u64(2).zeros(8).build(),
         kCorrupt},
        {"sparse row indices out of order",
         StreamBuilder().header().value(kyDOUBLE_CLASS, 2, {3, 1}).u64(2).u64(0).u64(2).u64(1).u64(0).zeros(16).build(),
         kCorrupt},
    };
    // Nesting beyond 256 levels, in a stream that is otherwise well formed.
    StreamBuilder deep;
    deep.header();
    // Each 1-by-1 cell head is followed directly by its single element, which is the next cell.
    // The empty double added after the loop completes the innermost one, so depth is the sole
    // reason to refuse the stream.
    for (int i = 0; i < 300; ++i) deep.value(kyCELL_CLASS, 0, {1, 1});
    deep.value(kyDOUBLE_CLASS, 0, {0, 0});
    cases.push_back({"300 levels deep", deep.build(), kCorrupt});

    // Uses EXPECT, so one failing row does not hide the rows after it.
    for (const Hostile& c : cases) EXPECT_EQ(errorIdOf(c.bytes), c.identifier) << c.name;

    // The builder makes valid streams too: a sanity check of the table's form.
    Bytes valid =
        StreamBuilder().header().value(kyDOUBLE_CLASS, 2, {2, 2}).u64(1).u64(0).u64(1).u64(1).u64(1).zeros(8).build();
    // This 2-by-2 matrix stores one entry with column starts 0, 1, 1 and row index 1. Its value is
    // an explicit 0 in column 0, which the reader accepts.
    EXPECT_EQ(errorIdOf(valid), "(no error)");
}

TEST(Corrupt, ByteFlipsNeverCrash) {
    qvhost::clearObjectClasses();
    Array sample = nestedSample();
    Bytes bytes = serialize(sample.get());
    int refused = 0;
    for (std::size_t position = 0; position < bytes.size(); ++position) {
        for (unsigned char value : {0x00, 0x01, 0x7f, 0x80, 0xff}) {
            // Writing the value already there would leave the stream valid and test nothing.
            if (bytes[position] == value) continue;
            Bytes changed = bytes;
            changed[position] = value;
            try {
                // Success is allowed, because a changed byte inside the numeric data gives a
                // different but well-formed array. Its destruction at the end of the block is part
                // of what is exercised.
                Array result = deserialize(changed);
            } catch (const HostError& error) {
                ++refused;
                // A search that may match at position 0 alone is a test for the prefix, so the
                // identifier must begin with it.
                EXPECT_EQ(error.identifier().rfind("kelmor:", 0), 0u);
            }
        }
    }
    // Guards against a reader that accepts everything, in which case the loop above would check
    // nothing.
    EXPECT_GT(refused, 0);
}

}  // namespace
