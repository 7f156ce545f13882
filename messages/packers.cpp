// Packers: which encoding an array gets, and the dispatch over them.
#include "messages/detail/packers.hpp"
#include "messages/detail/recycling.hpp"

#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#include "messages/detail/message_impl.hpp"
#include "messages/detail/payloads.hpp"

namespace Tavrix {
namespace QvMPI {

namespace {

const char* const kInternalErrorId = "kelmor:mpi:internalerror";

[[noreturn]] void raiseUnhandledMessage() {
    kyErrMsgIdAndTxt(kInternalErrorId, "%s", "An internal error occurred sending a message: unhandled message type");
}

[[noreturn]] void raiseUnhandledHeader() {
    kyErrMsgIdAndTxt(kInternalErrorId, "%s", "An internal error occurred receiving a message: unhandled header type");
}

std::int32_t readInt32(const std::shared_ptr<Message>& header, int wordIndex) {
    return headerField<std::int32_t>(header, wordIndex, 0, false);
}

std::uint64_t readUint64(const std::shared_ptr<Message>& header, int wordIndex) {
    return headerField<std::uint64_t>(header, wordIndex, 0, false);
}

// The element type of the raw data of classes 6 to 13, handed to f as a
// null pointer of that type; false for any other class.
template <typename F>
bool withElementType(int classId, F&& f) {
    switch (classId) {
        case kyDOUBLE_CLASS: f(static_cast<double*>(nullptr)); return true;
        case kySINGLE_CLASS: f(static_cast<float*>(nullptr)); return true;
        case kyINT8_CLASS: f(static_cast<signed char*>(nullptr)); return true;
        case kyUINT8_CLASS: f(static_cast<unsigned char*>(nullptr)); return true;
        case kyINT16_CLASS: f(static_cast<short*>(nullptr)); return true;
        case kyUINT16_CLASS: f(static_cast<unsigned short*>(nullptr)); return true;
        case kyINT32_CLASS: f(static_cast<int*>(nullptr)); return true;
        case kyUINT32_CLASS: f(static_cast<unsigned int*>(nullptr)); return true;
        default: return false;
    }
}

// A send's header and payload in one block: the two shared pointers share
// its control block, so packing makes one allocation for both.
template <typename P>
struct PackedTransfer {
    template <typename... Args>
    explicit PackedTransfer(Args&&... args) : payload(std::forward<Args>(args)...) {}
    HeaderMessageImpl header;
    P payload;
};

template <typename P>
void sharePackedTransfer(const std::shared_ptr<PackedTransfer<P>>& block, std::shared_ptr<Message>& header,
                         std::shared_ptr<Payload>& payload) {
    header = std::shared_ptr<Message>(block, &block->header);
    payload = std::shared_ptr<Payload>(block, &block->payload);
}

template <typename P, typename... Args>
void newPackedTransfer(std::shared_ptr<Message>& header, std::shared_ptr<Payload>& payload, Args&&... args) {
    sharePackedTransfer(makeHostShared<PackedTransfer<P>>(std::forward<Args>(args)...), header, payload);
}

}  // namespace

MPI_Datatype datatypeForClass(int classId) {
    MPI_Datatype datatype = MPI_DATATYPE_NULL;
    withElementType(classId, [&](auto* typed) {
        datatype = mpiDatatypeOf<std::remove_pointer_t<decltype(typed)>>();
    });
    return datatype;
}

bool Packer::canUnpack(const std::shared_ptr<Message>& header) const {
    if (!header || header->getDatatype() != MPI_UNSIGNED || header->getCount() <= 0) {
        return false;
    }
    if (readInt32(header, kHeaderTypeWord) != getHeaderType()) {
        return false;
    }
    return headerWordsNeeded(*header) <= std::int64_t(header->getCount());
}

void Packer::requireUnpackable(const std::shared_ptr<Message>& header) const {
    if (!canUnpack(header)) {
        raiseUnhandledHeader();
    }
}

// --- ScalarPacker ------------------------------------------------------------------

bool ScalarPacker::canPack(const kyArray* array) const {
    return kyGetNumberOfElements(array) == 1 && kyGetClassID(array) == kyDOUBLE_CLASS && !kyIsComplex(array) &&
           !kyIsSparse(array);
}

void ScalarPacker::pack(const kyArray* array, std::shared_ptr<Message>& header,
                        std::shared_ptr<Payload>& payload) const {
    const double value = kyGetScalar(array);
    std::shared_ptr<Message> newHeader;
    std::shared_ptr<Payload> newPayload;
    // The block of the last scalar sent, when that send is over.
    typedef PackedTransfer<ScalarPayload> ScalarTransfer;
    sharePackedTransfer(takeRecycled(
                            recyclingSlot<ScalarTransfer>(),
                            [&](ScalarTransfer& block) {
                                block.header.clear();
                                block.payload.setValue(value);
                            },
                            [&] { return makeHostShared<ScalarTransfer>(value); }),
                        newHeader, newPayload);
    headerField<std::int32_t>(newHeader, kHeaderTypeWord, kScalarHeaderType, true);
    headerField<double>(newHeader, kScalarValueWord, value, true);
    newHeader->setCount(kScalarHeaderWords);
    header = std::move(newHeader);
    payload = std::move(newPayload);
}

std::int64_t ScalarPacker::headerWordsNeeded(const Message&) const { return kScalarHeaderWords; }

std::shared_ptr<Payload> ScalarPacker::unpack(const std::shared_ptr<Message>& header) const {
    requireUnpackable(header);
    const double value = headerField<double>(header, kScalarValueWord, 0.0, false);
    return takeRecycled(
        recyclingSlot<ScalarPayload>(), [&](ScalarPayload& payload) { payload.setValue(value); },
        [&] { return makeHostShared<ScalarPayload>(value); });
}

// --- KyDataPacker ------------------------------------------------------------------

bool KyDataPacker::canPack(const kyArray* array) const {
    return kyIsNumeric(array) && !kyIsSparse(array) && kyGetImagData(array) == nullptr &&
           kyGetNumberOfDimensions(array) < kySize(dimensionLimit_) &&
           datatypeForClass(kyGetClassID(array)) != MPI_DATATYPE_NULL;
}

void KyDataPacker::pack(const kyArray* array, std::shared_ptr<Message>& header,
                        std::shared_ptr<Payload>& payload) const {
    const kyClassID classId = kyGetClassID(array);
    const std::uint64_t numDims = kyGetNumberOfDimensions(array);
    std::shared_ptr<Message> newHeader;
    std::shared_ptr<Payload> newPayload;
    if (!withElementType(classId, [&](auto* typed) {
            newPackedTransfer<KyDataPayload<std::remove_pointer_t<decltype(typed)>>>(newHeader, newPayload, array);
        })) {
        raiseUnhandledMessage();
    }
    headerField<std::int32_t>(newHeader, kHeaderTypeWord, kKyDataHeaderType, true);
    headerField<std::uint64_t>(newHeader, kNumDimsWord, numDims, true);
    headerField<std::int32_t>(newHeader, kClassIdWord, classId, true);
    headerField<std::int32_t>(newHeader, kComplexityWord, kyIsComplex(array) ? 1 : 0, true);
    headerField(newHeader, kDimsWord, reinterpret_cast<const std::uint64_t*>(kyGetDimensions(array)),
                std::size_t(numDims), true);
    newHeader->setCount(std::int32_t(numDims * 8 / 4 + kDimsWord));
    header = std::move(newHeader);
    payload = std::move(newPayload);
}

std::int64_t KyDataPacker::headerWordsNeeded(const Message& header) const {
    if (header.getCount() < kDimsWord) {
        return kDimsWord;
    }
    std::uint64_t numDims = 0;
    std::memcpy(&numDims, detail::headerFieldAddress(header, kNumDimsWord, 2), sizeof numDims);
    if (numDims >= std::uint64_t(dimensionLimit_)) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return kDimsWord + 2 * std::int64_t(numDims);
}

std::shared_ptr<Payload> KyDataPacker::unpack(const std::shared_ptr<Message>& header) const {
    requireUnpackable(header);
    const std::uint64_t numDims = readUint64(header, kNumDimsWord);
    const std::int32_t classId = readInt32(header, kClassIdWord);
    const std::int32_t complexity = readInt32(header, kComplexityWord);
    const std::uint64_t* dims = headerField(header, kDimsWord, nullptr, std::size_t(numDims), false);
    std::shared_ptr<Payload> payload;
    if (!withElementType(classId, [&](auto* typed) {
            payload = makeHostShared<KyDataPayload<std::remove_pointer_t<decltype(typed)>>>(numDims, dims, classId,
                                                                                     complexity);
        })) {
        // A class that has no raw encoding yields the double scalar 0.
        payload = makeHostShared<ScalarPayload>(0.0);
    }
    return payload;
}

// --- SerialisingPacker ---------------------------------------------------------------

void SerialisingPacker::pack(const kyArray* array, std::shared_ptr<Message>& header,
                             std::shared_ptr<Payload>& payload) const {
    std::shared_ptr<Message> newHeader = newHeaderMessage();
    std::shared_ptr<SendSerialisingPayload> serialising = makeHostShared<SendSerialisingPayload>(array);
    std::shared_ptr<Payload> newPayload = serialising;
    headerField<std::int32_t>(newHeader, kHeaderTypeWord, kSerialisedHeaderType, true);
    headerField<std::uint64_t>(newHeader, kSerialisedLengthWord, serialising->getLength(), true);
    newHeader->setCount(kSerialisedHeaderWords);
    header = std::move(newHeader);
    payload = std::move(newPayload);
}

std::int64_t SerialisingPacker::headerWordsNeeded(const Message&) const { return kSerialisedHeaderWords; }

std::shared_ptr<Payload> SerialisingPacker::unpack(const std::shared_ptr<Message>& header) const {
    requireUnpackable(header);
    return makeHostShared<ReceiveSerialisingPayload>(readUint64(header, kSerialisedLengthWord));
}

// --- registry and dispatch --------------------------------------------------------------

const std::vector<std::shared_ptr<Packer>>& getPackerRegistry() {
    // Never destroyed: it lives as long as the library is loaded.
    static const std::vector<std::shared_ptr<Packer>>* registry = new std::vector<std::shared_ptr<Packer>>{
        std::make_shared<ScalarPacker>(),
        std::make_shared<KyDataPacker>(kDimensionLimit),
        std::make_shared<SerialisingPacker>(),
    };
    return *registry;
}

void packArray(const kyArray* array, std::shared_ptr<Message>& header, std::shared_ptr<Payload>& payload) {
    for (const std::shared_ptr<Packer>& packer : getPackerRegistry()) {
        if (packer->canPack(array)) {
            packer->pack(array, header, payload);
            return;
        }
    }
    raiseUnhandledMessage();
}

std::shared_ptr<Payload> unpackHeader(const std::shared_ptr<Message>& header) {
    for (const std::shared_ptr<Packer>& packer : getPackerRegistry()) {
        if (packer->canUnpack(header)) {
            return packer->unpack(header);
        }
    }
    raiseUnhandledHeader();
}

}  // namespace QvMPI
}  // namespace Tavrix
