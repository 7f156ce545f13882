// Who owns what in a payload: received arrays, the caller's array on the
// sending side, serialised streams, and the object hooks around them.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdint>
#include <cstring>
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

// Big enough that its allocation stands out from anything else a test does.
constexpr kySize kBigElements = kySize(4) << 20;  // 32 MiB of doubles
constexpr std::size_t kBigBytes = kBigElements * sizeof(double);

std::size_t heapBytesInUse() {
    // The host keeps large freed blocks for reuse; handed back first, so the
    // counters show what arrays and payloads hold.
    qvhost::releaseCachedBlocks();
    struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// Measures the heap against a starting point. Under a sanitizer the C
// library's heap counters do not see allocations; tests that measure then
// skip (the leak checker covers them there).
class HeapWatch {
public:
    HeapWatch() : start_(heapBytesInUse()) {}
    std::ptrdiff_t grown() const { return std::ptrdiff_t(heapBytesInUse()) - std::ptrdiff_t(start_); }

private:
    std::size_t start_;
};

bool heapCountersWork() {
    HeapWatch watch;
    Array probe = Array::numeric(kyDOUBLE_CLASS, {1, kBigElements});
    return watch.grown() >= std::ptrdiff_t(kBigBytes);
}

#define SKIP_WITHOUT_HEAP_COUNTERS()                                                  \
    if (!heapCountersWork()) {                                                        \
        GTEST_SKIP() << "the C library's heap counters do not see these allocations"; \
    }

// A numeric-data header announcing a 1-by-kBigElements double array.
std::shared_ptr<Message> bigNumericHeader() {
    Array shape = Array::numeric(kyDOUBLE_CLASS, {1, 2});
    qvtest::Packed packed = qvtest::pack(shape);
    qvtest::setWord64(*packed.header, 18, kBigElements);
    return qvtest::deliverHeader(*packed.header, qvtest::HeaderDelivery::PointToPoint);
}

class PayloadOwnership : public testing::Test {
protected:
    void SetUp() override { qvhost::resetTestState(); }
    void TearDown() override { qvhost::resetTestState(); }
};

TEST_F(PayloadOwnership, ReceivedNumericArrayIsFreedUnlessHandedOut) {
    SKIP_WITHOUT_HEAP_COUNTERS();
    const std::ptrdiff_t slack = std::ptrdiff_t(kBigBytes / 4);

    {
        SCOPED_TRACE("discard");
        HeapWatch watch;
        std::shared_ptr<Payload> payload = unpackHeader(bigNumericHeader());
        EXPECT_GE(watch.grown(), std::ptrdiff_t(kBigBytes));
        payload->discard();
        EXPECT_LT(watch.grown(), slack) << "discard destroys the received array";
        EXPECT_EQ(payload->getArray(), nullptr);
        payload.reset();
        EXPECT_LT(watch.grown(), slack);
    }
    {
        SCOPED_TRACE("neither getArray nor discard (a transfer that failed midway)");
        HeapWatch watch;
        std::shared_ptr<Payload> payload = unpackHeader(bigNumericHeader());
        EXPECT_GE(watch.grown(), std::ptrdiff_t(kBigBytes));
        payload.reset();
        EXPECT_LT(watch.grown(), slack) << "the payload frees an array nobody took";
    }
    {
        SCOPED_TRACE("getArray");
        HeapWatch watch;
        std::shared_ptr<Payload> payload = unpackHeader(bigNumericHeader());
        Array taken(payload->getArray());
        payload.reset();
        EXPECT_GE(watch.grown(), std::ptrdiff_t(kBigBytes)) << "an array handed out outlives the payload";
        EXPECT_EQ(taken.dims(), (std::vector<kySize>{1, kBigElements}));
        taken.reset();
        EXPECT_LT(watch.grown(), slack);
    }
}

TEST_F(PayloadOwnership, ReceivedNumericMessagesFillTheHandedOutArray) {
    Array sent = Array::of<std::int16_t>(kyINT16_CLASS, {2, 2}, {1, -2, 3, -4});
    qvtest::Packed packed = qvtest::pack(sent);
    std::shared_ptr<Payload> payload =
        unpackHeader(qvtest::deliverHeader(*packed.header, qvtest::HeaderDelivery::PointToPoint));
    ASSERT_EQ(payload->getNumMessages(), 1u);
    void* landing = payload->getMessage(0)->getData();
    qvtest::deliverData(*packed.payload, *payload);
    Array received(payload->getArray());
    EXPECT_EQ(kyGetData(received.get()), landing) << "MPI receives straight into the result array";
    EXPECT_EQ(received, sent);
}

TEST_F(PayloadOwnership, SendSidePayloadsNeverTouchTheCallersArray) {
    const Array originals[] = {
        Array::doubles({2, 2}, {1, 2, 3, 4}),
        Array::string("serialised"),
        Array::cellRow({}),
    };
    for (const Array& original : originals) {
        SCOPED_TRACE(qvhost::describe(original.get()));
        Array array = original.clone();
        {
            qvtest::Packed packed = qvtest::pack(array);
            if (dynamic_cast<KyDataPayload<double>*>(packed.payload.get())) {
                EXPECT_EQ(packed.payload->getArray(), array.get());
            } else {
                Array minusOne(packed.payload->getArray());
                EXPECT_EQ(minusOne, Array::scalar(-1));
            }
            packed.payload->discard();
        }
        // Still alive and unchanged (a destroyed array would fail here, or
        // under the address sanitizer).
        EXPECT_EQ(array, original);
    }
}

TEST_F(PayloadOwnership, ScalarPayloadMakesANewArrayEachTime) {
    ScalarPayload payload(2.5);
    EXPECT_EQ(payload.getNumMessages(), 0u);
    Array first(payload.getArray());
    Array second(payload.getArray());
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(first, Array::scalar(2.5));
    EXPECT_EQ(second, Array::scalar(2.5));
}

TEST_F(PayloadOwnership, ObjectsRunTheirSaveHookOnSendAndLoadHookOnReceive) {
    int saves = 0;
    int loads = 0;
    qvhost::registerObjectClass(
        "Gadget",
        [&](const kyArray* object) {
            ++saves;
            Array saved = Array::structArray({"weight"});
            saved.setField(0, "weight", Array::copyOf(qvhost::getField(qvhost::objectProperties(object), 0, "weight")));
            return saved;
        },
        [&](const kyArray* saved) {
            ++loads;
            Array properties = Array::structArray({"weight"});
            properties.setField(0, "weight", Array::copyOf(qvhost::getField(saved, 0, "weight")));
            return Array::object("Gadget", std::move(properties));
        });
    Array properties = Array::structArray({"weight"});
    properties.setField(0, "weight", Array::scalar(12));
    Array gadget = Array::object("Gadget", std::move(properties));

    qvtest::Packed packed = qvtest::pack(gadget);
    EXPECT_EQ(saves, 1) << "the save hook runs once, when the stream is made";
    std::shared_ptr<Payload> received =
        unpackHeader(qvtest::deliverHeader(*packed.header, qvtest::HeaderDelivery::PointToPoint));
    qvtest::deliverData(*packed.payload, *received);
    EXPECT_EQ(loads, 0);
    Array result(received->getArray());
    EXPECT_EQ(loads, 1);
    EXPECT_EQ(result, gadget);
}

TEST_F(PayloadOwnership, SavedFormIsFreedOnceSerialised) {
    SKIP_WITHOUT_HEAP_COUNTERS();
    qvhost::registerObjectClass("Hoard", [](const kyArray*) {
        return Array::numeric(kyDOUBLE_CLASS, {1, kBigElements});
    });
    Array hoard = Array::object("Hoard", Array::structArray({"p"}));
    HeapWatch watch;
    {
        qvtest::Packed packed = qvtest::pack(hoard);
        // The stream itself is as big as the saved form.
        EXPECT_GE(watch.grown(), std::ptrdiff_t(kBigBytes));
        EXPECT_LT(watch.grown(), std::ptrdiff_t(kBigBytes + kBigBytes / 2)) << "the saved form was kept";
    }
    EXPECT_LT(watch.grown(), std::ptrdiff_t(kBigBytes / 4));
}

TEST_F(PayloadOwnership, ObjectThatFailsValidationLeavesNothingBehind) {
    qvhost::registerObjectClass("Stranger");
    Array properties = Array::structArray({"bulk"});
    properties.setField(0, "bulk", Array::numeric(kyDOUBLE_CLASS, {1, kBigElements}));
    Array stranger = Array::object("Stranger", std::move(properties));
    qvtest::Packed packed = qvtest::pack(stranger);
    // The receiving lab does not know the class.
    qvhost::clearObjectClasses();

    const bool measure = heapCountersWork();
    HeapWatch watch;
    std::shared_ptr<Payload> received =
        unpackHeader(qvtest::deliverHeader(*packed.header, qvtest::HeaderDelivery::PointToPoint));
    qvtest::deliverData(*packed.payload, *received);
    EXPECT_THROW(received->getArray(), qvhost::HostError);
    received.reset();
    if (measure) {
        EXPECT_LT(watch.grown(), std::ptrdiff_t(kBigBytes / 4)) << "the refused array was not destroyed";
    }
}

TEST_F(PayloadOwnership, DiscardedSerialisedStreamIsNeverDeserialised) {
    int loads = 0;
    qvhost::registerObjectClass(
        "Counted", [](const kyArray*) { return Array::scalar(1); },
        [&](const kyArray*) {
            ++loads;
            return Array::object("Counted", Array::structArray({"p"}));
        });
    Array counted = Array::object("Counted", Array::structArray({"p"}));
    qvtest::Packed packed = qvtest::pack(counted);
    std::shared_ptr<Payload> received =
        unpackHeader(qvtest::deliverHeader(*packed.header, qvtest::HeaderDelivery::PointToPoint));
    qvtest::deliverData(*packed.payload, *received);
    received->discard();
    received.reset();
    EXPECT_EQ(loads, 0);
}

// Receive-side memory: a real array is created without zero-filling (the
// data messages fill it), so these run over dirty blocks the host reuses.
class ReceiveMemory : public testing::Test {
protected:
    static constexpr kySize kElements = kySize(1) << 18;  // 2 MiB of doubles
    static constexpr std::size_t kBytes = kElements * sizeof(double);

    void SetUp() override { qvhost::releaseCachedBlocks(); }
    void TearDown() override { qvhost::releaseCachedBlocks(); }

    // Leaves n freed blocks of kBytes filled with 0xAB for the host to reuse.
    static std::vector<void*> leaveDirtyBlocks(int n) {
        std::vector<Array> arrays;
        std::vector<void*> blocks;
        const kySize dims[2] = {1, kBytes};
        for (int i = 0; i < n; ++i) {
            arrays.emplace_back(kyCreateUninitNumericArray(2, dims, kyUINT8_CLASS, kyREAL));
            blocks.push_back(kyGetData(arrays.back().get()));
            std::memset(blocks.back(), 0xAB, kBytes);
        }
        return blocks;
    }

    // A double row of kElements values 1, 2, 3, ...
    static Array sentRow() {
        Array row = Array::numeric(kyDOUBLE_CLASS, {1, kElements});
        for (kySize i = 0; i < kElements; ++i) row.data<double>()[i] = double(i + 1);
        return row;
    }
};

TEST_F(ReceiveMemory, ShortDataMessageLeavesZerosNotStaleMemory) {
    Array sent = sentRow();
    void* dirty = leaveDirtyBlocks(1)[0];
    qvtest::Packed packed = qvtest::pack(sent);
    std::shared_ptr<Payload> payload =
        unpackHeader(qvtest::deliverHeader(*packed.header, qvtest::HeaderDelivery::PointToPoint));
    ASSERT_EQ(payload->getNumMessages(), 1u);
    std::shared_ptr<Message> message = payload->getMessage(0);
    ASSERT_EQ(message->getData(), dirty) << "the result array did not reuse the freed block";
    EXPECT_EQ(*static_cast<unsigned char*>(message->getData()), 0xAB) << "the real block was zero-filled first";

    // Half the elements arrive.
    const kySize half = kElements / 2;
    std::memcpy(message->getData(), sent.data<double>(), half * sizeof(double));
    message->setCount(int(half));
    Array received(payload->getArray());
    const double* values = received.data<double>();
    for (kySize i = 0; i < half; ++i) ASSERT_EQ(values[i], double(i + 1)) << "element " << i;
    for (kySize i = half; i < kElements; ++i) ASSERT_EQ(values[i], 0.0) << "element " << i;
}

// A small array is received into the payload the transfer before used. Taken
// for a longer array, it clears that array's whole unreceived tail, over the
// stale data of a block the host hands out again: none of the earlier
// transfer's size may carry over.
TEST_F(ReceiveMemory, KeptPayloadTakenForALongerArrayClearsAllOfItsTail) {
    const Array shorter = Array::doubles({1, 2}, {-1, -2});
    ASSERT_EQ(qvtest::transfer(shorter), shorter);
    const Array sent = Array::doubles({1, 8}, {1, 2, 3, 4, 5, 6, 7, 8});
    {
        // Freed at once: the host keeps it, data and all, for the next array of its size.
        Array dirty = Array::doubles({1, 8}, std::vector<double>(8, 99.0));
    }
    qvtest::Packed packed = qvtest::pack(sent);
    std::shared_ptr<Payload> payload =
        unpackHeader(qvtest::deliverHeader(*packed.header, qvtest::HeaderDelivery::PointToPoint));
    ASSERT_EQ(payload->getNumMessages(), 1u);
    Message& message = payload->messageAt(0);
    std::memcpy(message.getData(), sent.data<double>(), 3 * sizeof(double));
    message.setCount(3);
    EXPECT_EQ(Array(payload->getArray()), Array::doubles({1, 8}, {1, 2, 3, 0, 0, 0, 0, 0}));
}

TEST_F(ReceiveMemory, FullDataMessagesFillTheArrayOverAReusedBlock) {
    Array sent = sentRow();
    leaveDirtyBlocks(1);
    EXPECT_EQ(qvtest::transfer(sent), sent);
}

TEST_F(ReceiveMemory, ComplexHeaderGivesAZeroImaginaryBlock) {
    Array sent = sentRow();
    const std::vector<void*> dirty = leaveDirtyBlocks(2);
    qvtest::Packed packed = qvtest::pack(sent);
    std::shared_ptr<Message> header = qvtest::deliverHeader(*packed.header, qvtest::HeaderDelivery::PointToPoint);
    qvtest::setWord(*header, kComplexityWord, 1);
    std::shared_ptr<Payload> payload = unpackHeader(header);
    qvtest::deliverData(*packed.payload, *payload);
    Array received(payload->getArray());
    ASSERT_TRUE(received.isComplex());
    const void* imag = kyGetImagData(received.get());
    ASSERT_TRUE(imag == dirty[0] || imag == dirty[1]) << "the imaginary block is not a reused one";
    const double* values = received.imagData<double>();
    for (kySize i = 0; i < kElements; ++i) ASSERT_EQ(values[i], 0.0) << "element " << i;
    EXPECT_EQ(received.data<double>()[kElements - 1], double(kElements));
}

TEST_F(ReceiveMemory, SerialisedStreamCutShortIsRefused) {
    Array sent = Array::cellRow({});
    {
        std::vector<Array> elements;
        elements.push_back(Array::row({1, 2, 3}));
        elements.push_back(Array::string("cut"));
        sent = Array::cellRow(std::move(elements));
    }
    qvtest::Packed packed = qvtest::pack(sent);
    std::shared_ptr<Payload> payload =
        unpackHeader(qvtest::deliverHeader(*packed.header, qvtest::HeaderDelivery::PointToPoint));
    ASSERT_NE(dynamic_cast<ReceiveSerialisingPayload*>(payload.get()), nullptr);
    qvtest::deliverData(*packed.payload, *payload);
    // The whole stream is in the buffer, but the message reports fewer bytes:
    // what it did not report is not read.
    std::shared_ptr<Message> message = payload->getMessage(payload->getNumMessages() - 1);
    message->setCount(message->getCount() - 3);
    const qvhost::HostError error = qvtest::errorOf([&] { Array result(payload->getArray()); });
    EXPECT_EQ(error.identifier(), "kelmor:deserialize:corrupt");
}

TEST_F(PayloadOwnership, HostErrorWhileCreatingTheResultPropagates) {
    // Dimensions whose product overflows: the host refuses to create the array.
    std::shared_ptr<Message> header = bigNumericHeader();
    qvtest::setWord64(*header, 16, std::uint64_t(1) << 62);
    qvtest::setWord64(*header, 18, 16);
    EXPECT_THROW(unpackHeader(header), qvhost::HostError);
}

}  // namespace
