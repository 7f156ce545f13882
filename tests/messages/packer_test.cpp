// Which encoding each kind of array gets, and how received headers are
// judged, foreign and hostile ones included.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "messages/detail/packers.hpp"
#include "messages/detail/payloads.hpp"
#include "qvmpi/refhost.hpp"
#include "tests/messages/transfer_support.hpp"
#include "tests/support/host_errors.hpp"

namespace {

using namespace Tavrix::QvMPI;
using qvhost::Array;

// The order is checked as well as the types. A real double scalar is also a plain numeric array,
// so a search that takes the first match would choose type 7 for it if the raw packer came first.
TEST(PackerRegistry, ScalarThenRawThenSerialising) {
    const std::vector<std::shared_ptr<Packer>>& packers = getPackerRegistry();
    ASSERT_EQ(packers.size(), 3u);
    EXPECT_EQ(packers[0]->getHeaderType(), 15);
    EXPECT_EQ(packers[1]->getHeaderType(), 7);
    EXPECT_EQ(packers[2]->getHeaderType(), 13);
    ASSERT_NE(dynamic_cast<KyDataPacker*>(packers[1].get()), nullptr);
    // The limit is exclusive: 55 dimensions still travel raw, and 56 are serialised, as the cases
    // below show.
    EXPECT_EQ(dynamic_cast<KyDataPacker*>(packers[1].get())->getDimensionLimit(), 56);
    // Each call must return the same vector, so a reference to it stays good and the packers are
    // not built anew.
    EXPECT_EQ(&getPackerRegistry(), &packers);
}

// make is a function and not a finished array, so each array is built only when its case runs and
// is gone before the next. Rows of type 13 leave the last two columns unused.
struct ChoiceCase {
    std::string name;
    std::function<Array()> make;
    int headerType;
    int headerWords;             // count of the packed header
    std::uint64_t dataMessages;  // for raw data
    MPI_Datatype datatype;       // of the data messages, raw data only
};

// Field b is left unset, so the struct also covers a field without a value.
Array structOf() {
    Array s = Array::structArray({"a", "b"});
    s.setField(0, "a", Array::row({1, 2}));
    return s;
}

// Raw headers count 16 + 2 * dimensions words: 20 for a matrix, 22 for three dimensions, 126 for
// 55. Type 15 is for the real, full double scalar alone; a 1x1 array of another raw class goes as
// type 7 with one data message.
TEST(PackerChoice, EveryKindOfArrayGetsItsEncoding) {
    qvhost::resetTestState();
    // The object case needs this class, so it is registered after the reset and before any make
    // runs.
    qvhost::registerObjectClass("Widget");
    const ChoiceCase cases[] = {
        {"real double scalar", [] { return Array::scalar(3.5); }, 15, 5, 0, MPI_DATATYPE_NULL},
        {"1x1 single", [] { return Array::scalar(kySINGLE_CLASS, 2); }, 7, 20, 1, MPI_FLOAT},
        {"1x1 int32", [] { return Array::scalar(kyINT32_CLASS, -2); }, 7, 20, 1, MPI_INT},
        {"1x1 uint8", [] { return Array::scalar(kyUINT8_CLASS, 200); }, 7, 20, 1, MPI_UNSIGNED_CHAR},
        {"2x3 double",
         [] {
             return Array::numeric(kyDOUBLE_CLASS, {2, 3});
         },
         7, 20, 1, MPI_DOUBLE},
        {"2x3 single",
         [] {
             return Array::numeric(kySINGLE_CLASS, {2, 3});
         },
         7, 20, 1, MPI_FLOAT},
        {"2x3 int8",
         [] {
             return Array::numeric(kyINT8_CLASS, {2, 3});
         },
         7, 20, 1, MPI_SIGNED_CHAR},
        {"2x3 uint8",
         [] {
             return Array::numeric(kyUINT8_CLASS, {2, 3});
         },
         7, 20, 1, MPI_UNSIGNED_CHAR},
        {"2x3 int16",
         [] {
             return Array::numeric(kyINT16_CLASS, {2, 3});
         },
         7, 20, 1, MPI_SHORT},
        {"2x3 uint16",
         [] {
             return Array::numeric(kyUINT16_CLASS, {2, 3});
         },
         7, 20, 1, MPI_UNSIGNED_SHORT},
        {"2x3 int32",
         [] {
             return Array::numeric(kyINT32_CLASS, {2, 3});
         },
         7, 20, 1, MPI_INT},
        {"2x3x4 uint32",
         [] {
             return Array::numeric(kyUINT32_CLASS, {2, 3, 4});
         },
         7, 22, 1, MPI_UNSIGNED},
        {"empty 0x0 double",
         [] {
             // An empty array still gets a raw header, which carries its dimensions, but there are
             // no elements and so no data message follows.
             return Array::numeric(kyDOUBLE_CLASS, {0, 0});
         },
         7, 20, 0, MPI_DATATYPE_NULL},
        {"empty 0x4 int16",
         [] {
             return Array::numeric(kyINT16_CLASS, {0, 4});
         },
         7, 20, 0, MPI_DATATYPE_NULL},
        {"empty 3x0x2 single",
         [] {
             // The dimension after the zero is kept, so the header has 22 words although nothing
             // is sent.
             return Array::numeric(kySINGLE_CLASS, {3, 0, 2});
         },
         7, 22, 0, MPI_DATATYPE_NULL},
        {"55 dimensions", [] { return Array::numeric(kyDOUBLE_CLASS, qvtest::manyDims(55)); }, 7, 126, 1, MPI_DOUBLE},
        {"56 dimensions", [] { return Array::numeric(kyDOUBLE_CLASS, qvtest::manyDims(56)); }, 13, 8, 0, 0},
        {"56 dimensions int8", [] { return Array::numeric(kyINT8_CLASS, qvtest::manyDims(56)); }, 13, 8, 0, 0},
        {"complex double scalar", [] { return Array::complexScalar(1, 2); }, 13, 8, 0, 0},
        {"complex int16 array",
         [] {
             // The same class travels raw when it is real; the complex part alone moves it to
             // serialising.
             return Array::numeric(kyINT16_CLASS, {2, 2}, kyCOMPLEX);
         },
         13, 8, 0, 0},
        {"sparse double scalar",
         [] {
             // This is a 1x1 double too, but being sparse it must not be taken for the scalar of
             // type 15.
             return Array::sparse(1, 1, {0}, {0, 1}, {4});
         },
         13, 8, 0, 0},
        {"sparse double matrix",
         [] {
             return Array::sparse(3, 2, {0, 2}, {0, 1, 2}, {4, 5});
         },
         13, 8, 0, 0},
        {"logical scalar", [] { return Array::logicalScalar(true); }, 13, 8, 0, 0},
        {"logical array",
         [] {
             return Array::logical({1, 3}, {true, false, true});
         },
         13, 8, 0, 0},
        {"char", [] { return Array::string("x"); }, 13, 8, 0, 0},
        {"int64 scalar", [] { return Array::scalar(kyINT64_CLASS, 5); }, 13, 8, 0, 0},
        {"uint64 array",
         [] {
             return Array::numeric(kyUINT64_CLASS, {2, 2});
         },
         13, 8, 0, 0},
        {"cell", [] { return Array::cellRow({}); }, 13, 8, 0, 0},
        {"struct", structOf, 13, 8, 0, 0},
        {"object", [] { return Array::object("Widget", Array::structArray({"p"})); }, 13, 8, 0, 0},
    };
    for (const ChoiceCase& c : cases) {
        SCOPED_TRACE(c.name);
        Array array = c.make();
        qvtest::Packed packed = qvtest::pack(array);
        ASSERT_TRUE(packed.header && packed.payload);
        EXPECT_EQ(qvtest::word(*packed.header, 0), std::uint32_t(c.headerType));
        EXPECT_EQ(packed.header->getCount(), c.headerWords);
        // The length of the stream is the host's business, so only the kind of payload and the
        // presence of data are checked, and the raw columns are skipped.
        if (c.headerType == 13) {
            EXPECT_NE(dynamic_cast<SendSerialisingPayload*>(packed.payload.get()), nullptr);
            EXPECT_GT(packed.payload->getNumMessages(), 0u);
            continue;
        }
        EXPECT_EQ(packed.payload->getNumMessages(), c.dataMessages);
        // An empty array has no message 0, and asking for it would throw.
        if (c.dataMessages > 0) {
            std::shared_ptr<Message> data = packed.payload->getMessage(0);
            EXPECT_EQ(data->getDatatype(), c.datatype);
            // The message points into the array instead of a copy. array is declared before packed
            // and so is destroyed after it, which keeps the pointer valid throughout.
            EXPECT_EQ(data->getData(), kyGetData(array.get())) << "data are sent from the array itself";
            // These arrays are far below the chunk limit, so a single message holds every element.
            EXPECT_EQ(std::uint64_t(data->getCount()), array.numel());
        }
    }
    // Resetting again keeps the registered class from reaching later tests in the same process.
    qvhost::resetTestState();
}

TEST(PackerChoice, ClassesWithoutRawDatatype) {
    EXPECT_EQ(datatypeForClass(kyDOUBLE_CLASS), MPI_DOUBLE);
    EXPECT_EQ(datatypeForClass(kyUINT32_CLASS), MPI_UNSIGNED);
    // The class word of a received header can be any 32-bit value, so ids such as -1 and 1000 must
    // give the null datatype as well, just like known classes that have no raw form.
    for (int classId : {0, 1, 2, 3, 4, 5, 14, 15, 16, 18, -1, 1000}) {
        EXPECT_EQ(datatypeForClass(classId), MPI_DATATYPE_NULL) << "class " << classId;
    }
}

// --- received headers ------------------------------------------------------------------

enum class Outcome { Unhandled, Scalar, Raw, Serialised };

// count is applied after fill and stands for what the receive reported. scalarValue is compared
// only when the outcome is Scalar; its default is 0.
struct HeaderCase {
    std::string name;
    std::function<void(Message&)> fill;  // on a zeroed 128-word header
    int count;                           // words "received"
    Outcome outcome;
    double scalarValue = 0;
};

// Writes a raw header that claims numDims dimensions, the first 2 and the others 1, so the array
// it describes has two elements. Word 12 stays zero, which means real.
void numeric(Message& h, std::uint64_t numDims, std::int32_t classId) {
    qvtest::setWord(h, 0, 7);
    qvtest::setWord64(h, 4, numDims);
    qvtest::setWord(h, 8, std::uint32_t(classId));
    // The second condition ends the loop after i = 55, which fills words 126 and 127. A claim of
    // 2^40 dimensions thus stays in the length field while the writes stay inside the buffer.
    for (std::uint64_t i = 0; i < numDims && 16 + 2 * i + 1 < 128; ++i) {
        qvtest::setWord64(h, int(16 + 2 * i), i == 0 ? 2 : 1);
    }
}

// The double starts at byte 4 and ends with word 2, yet a scalar header counts only from 5 words
// on, as the short case with 4 shows.
void scalar(Message& h, double value) {
    qvtest::setWord(h, 0, 15);
    std::memcpy(static_cast<unsigned char*>(h.getData()) + 4, &value, 8);
}

void serialised(Message& h, std::uint64_t length) {
    qvtest::setWord(h, 0, 13);
    qvtest::setWord64(h, 4, length);
}

// Raw is what remains when neither cast succeeds. Unhandled is never returned, because
// unpackHeader throws in that case and gives no payload to look at.
Outcome outcomeOf(const Payload& payload) {
    if (dynamic_cast<const ScalarPayload*>(&payload)) return Outcome::Scalar;
    if (dynamic_cast<const ReceiveSerialisingPayload*>(&payload)) return Outcome::Serialised;
    return Outcome::Raw;
}

// Each kind has a least count: 5 words for a scalar, 8 for serialised data, 16 + 2 * dimensions
// for raw data. One word fewer is refused, while the 128 words of a broadcast are accepted for all
// three. A raw header with a class that has no raw datatype is no error but gives the scalar 0
// with no data messages.
TEST(UnpackHeader, ForeignAndHostileHeaders) {
    const double kNaN = std::numeric_limits<double>::quiet_NaN();
    const HeaderCase cases[] = {
        {"word 0 is 0", [](Message&) {}, 128, Outcome::Unhandled},
        {"word 0 unknown", [](Message& h) { qvtest::setWord(h, 0, 99); }, 128, Outcome::Unhandled},
        {"word 0 negative", [](Message& h) { qvtest::setWord(h, 0, 0xffffffffu); }, 128, Outcome::Unhandled},
        {"no words received", [](Message& h) { scalar(h, 1); }, 0, Outcome::Unhandled},
        {"not whole words received", [](Message& h) { scalar(h, 1); }, MPI_UNDEFINED, Outcome::Unhandled},
        {"scalar", [](Message& h) { scalar(h, -8.25); }, 5, Outcome::Scalar, -8.25},
        {"scalar NaN", [kNaN](Message& h) { scalar(h, kNaN); }, 5, Outcome::Scalar, kNaN},
        {"scalar broadcast", [](Message& h) { scalar(h, 6); }, 128, Outcome::Scalar, 6},
        {"scalar short", [](Message& h) { scalar(h, 6); }, 4, Outcome::Unhandled},
        {"scalar word 0 only", [](Message& h) { scalar(h, 6); }, 1, Outcome::Unhandled},
        {"serialised", [](Message& h) { serialised(h, 40); }, 8, Outcome::Serialised},
        {"serialised broadcast", [](Message& h) { serialised(h, 40); }, 128, Outcome::Serialised},
        {"serialised short", [](Message& h) { serialised(h, 40); }, 7, Outcome::Unhandled},
        {"raw 2 dims", [](Message& h) { numeric(h, 2, kyINT16_CLASS); }, 20, Outcome::Raw},
        {"raw 2 dims broadcast", [](Message& h) { numeric(h, 2, kyINT16_CLASS); }, 128, Outcome::Raw},
        {"raw 55 dims", [](Message& h) { numeric(h, 55, kyDOUBLE_CLASS); }, 126, Outcome::Raw},
        {"raw fixed words short", [](Message& h) { numeric(h, 2, kyDOUBLE_CLASS); }, 15, Outcome::Unhandled},
        {"raw dimensions short", [](Message& h) { numeric(h, 2, kyDOUBLE_CLASS); }, 19, Outcome::Unhandled},
        {"raw 55 dims short", [](Message& h) { numeric(h, 55, kyDOUBLE_CLASS); }, 125, Outcome::Unhandled},
        {"raw 56 dims", [](Message& h) { numeric(h, 56, kyDOUBLE_CLASS); }, 128, Outcome::Unhandled},
        {"raw 57 dims", [](Message& h) { numeric(h, 57, kyDOUBLE_CLASS); }, 128, Outcome::Unhandled},
        {"raw 2^40 dims", [](Message& h) { numeric(h, 1ULL << 40, kyDOUBLE_CLASS); }, 128, Outcome::Unhandled},
        {"raw 2^64-1 dims", [](Message& h) { numeric(h, ~0ULL, kyDOUBLE_CLASS); }, 128, Outcome::Unhandled},
        {"raw class 5", [](Message& h) { numeric(h, 2, 5); }, 20, Outcome::Scalar, 0},
        {"raw class 14", [](Message& h) { numeric(h, 2, kyINT64_CLASS); }, 20, Outcome::Scalar, 0},
        {"raw class 1 (cell)", [](Message& h) { numeric(h, 2, kyCELL_CLASS); }, 20, Outcome::Scalar, 0},
        {"raw class -1", [](Message& h) { numeric(h, 2, -1); }, 20, Outcome::Scalar, 0},
    };
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<Message> header = newHeaderMessage();
        c.fill(*header);
        // The count is cut last, so a short case still has its complete fields in the buffer.
        // Refusing it must come from the count, not from missing values.
        header->setCount(c.count);
        if (c.outcome == Outcome::Unhandled) {
            // unpackHeader reports failure by throwing, so the call is wrapped to catch the host
            // error and compare both its identifier and its text.
            const qvhost::HostError error = qvtest::errorOf([&] { unpackHeader(header); });
            EXPECT_EQ(error.identifier(), "kelmor:mpi:internalerror");
            EXPECT_EQ(error.message(), "An internal error occurred receiving a message: unhandled header type");
            continue;
        }
        std::shared_ptr<Payload> payload = unpackHeader(header);
        ASSERT_TRUE(payload);
        EXPECT_EQ(outcomeOf(*payload), c.outcome);
        if (c.outcome == Outcome::Scalar) {
            EXPECT_EQ(payload->getNumMessages(), 0u);
            Array result(payload->getArray());
            // The NaN case passes only because Array equality treats NaN as equal to NaN, unlike
            // == on doubles.
            EXPECT_EQ(result, Array::scalar(c.scalarValue));
        }
        if (c.outcome == Outcome::Serialised) {
            // The announced 40 bytes fit in one message, so exactly one receive is prepared.
            EXPECT_EQ(static_cast<ReceiveSerialisingPayload&>(*payload).getLength(), 40u);
            EXPECT_EQ(payload->getNumMessages(), 1u);
        }
        // This also runs for scalars whose array was already taken by getArray, so discard has to
        // work after it.
        payload->discard();
    }
}

TEST(UnpackHeader, OnlyUnsignedWordsAreHeaders) {
    // Only the first byte is 15 and the rest are zero. On a little-endian machine word 0 would
    // read as a scalar header of ample length, so the datatype is the only ground for refusal.
    unsigned char bytes[512] = {15};
    std::shared_ptr<Message> notAHeader(new DefaultMessageImpl<unsigned char>(bytes, 512));
    EXPECT_THROW(unpackHeader(notAHeader), qvhost::HostError);
    for (const std::shared_ptr<Packer>& packer : getPackerRegistry()) {
        EXPECT_FALSE(packer->canUnpack(notAHeader));
        // A null message is answered with false, so canUnpack can be asked before anything else is
        // checked.
        EXPECT_FALSE(packer->canUnpack(nullptr));
    }
}

TEST(UnpackHeader, PackersRefuseHeadersOfOtherKindsWhenCalledDirectly) {
    std::shared_ptr<Message> header = newHeaderMessage();
    serialised(*header, 3);
    header->setCount(8);
    for (const std::shared_ptr<Packer>& packer : getPackerRegistry()) {
        // The header is valid for type 13, so that packer is left out. The other two must check
        // the type themselves, even when called without canUnpack.
        if (packer->getHeaderType() != 13) {
            EXPECT_THROW(packer->unpack(header), qvhost::HostError);
        }
    }
}

TEST(UnpackHeader, RawHeaderWithComplexityGivesComplexArrayWithRealPartReceived) {
    std::shared_ptr<Message> header = newHeaderMessage();
    numeric(*header, 2, kyDOUBLE_CLASS);
    // numeric() wrote the dimensions 2 and 1; they are replaced by 1 and 3 to give a row of three.
    qvtest::setWord64(*header, 16, 1);
    qvtest::setWord64(*header, 18, 3);
    // This marks the array as complex. Even so, just one message is listed, for the real part, and
    // the imaginary part is expected to be zero.
    qvtest::setWord(*header, 12, 1);
    header->setCount(20);
    std::shared_ptr<Payload> payload = unpackHeader(header);
    ASSERT_EQ(payload->getNumMessages(), 1u);
    const double real[3] = {1, 2, 3};
    // The copy plays the part of the receive: the message's data pointer is where the elements
    // must land before getArray hands the array over.
    std::memcpy(payload->getMessage(0)->getData(), real, sizeof real);
    Array result(payload->getArray());
    EXPECT_EQ(result, Array::complexDoubles({1, 3}, {1, 2, 3}, {0, 0, 0}));
}

}  // namespace
