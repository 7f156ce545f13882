// Packers: which encoding an array gets, and the dispatch over them.
#include "messages/detail/packers.hpp"
#include "messages/detail/recycling.hpp"

#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#include "common/element_types.hpp"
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

// The field of type F at word wordIndex of a header whose count is known to
// cover it (one that canUnpack has accepted holds every field of its kind),
// read straight from the buffer.
template <typename F>
F loadAccepted(const Message& header, int wordIndex) {
    F value;
    std::memcpy(&value, static_cast<const unsigned int*>(header.getData()) + wordIndex, sizeof value);
    return value;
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

// The block the last send of this payload class used, when that send is
// over: its header cleared and its payload readied by reusePayload;
// otherwise a new block whose payload is made from args. The block is the
// kept one itself, to be shared out (sharePackedTransfer) before anything
// else packs.
template <typename P, typename Reuse, typename... Args>
const std::shared_ptr<PackedTransfer<P>>& takePackedTransfer(Reuse&& reusePayload, Args&&... args) {
    return readyRecycled(
        recyclingSlot<PackedTransfer<P>>(),
        [&](PackedTransfer<P>& kept) {
            kept.header.clear();
            reusePayload(kept.payload);
        },
        [&] { return makeHostShared<PackedTransfer<P>>(std::forward<Args>(args)...); });
}

// A kept receive payload holds on to the array of a transfer that failed
// until the next transfer of its class: only arrays of up to this many bytes
// are received into kept payloads, so that little memory is held that way.
constexpr std::uint64_t kRecycledReceiveBytes = std::uint64_t(1) << 20;

bool isRecycledReceiveSize(std::uint64_t numDims, const std::uint64_t* dims, std::size_t elementBytes) {
    std::uint64_t bytes = elementBytes;
    for (std::uint64_t d = 0; d < numDims; ++d) {
        if (__builtin_mul_overflow(bytes, dims[d], &bytes)) return false;
    }
    return bytes <= kRecycledReceiveBytes;
}

}  // namespace

MPI_Datatype datatypeForClass(int classId) {
    MPI_Datatype datatype = MPI_DATATYPE_NULL;
    withElementType<kyUINT32_CLASS>(classId,
                                    [&](auto* typed) { datatype = mpiDatatypeOf<std::remove_pointer_t<decltype(typed)>>(); });
    return datatype;
}

bool Packer::canUnpack(const std::shared_ptr<Message>& header) const {
    if (!header || header->getDatatype() != MPI_UNSIGNED) {
        return false;
    }
    const std::int32_t count = header->getCount();
    if (count <= 0) {
        return false;
    }
    // Word 0 is within the count: read straight from the buffer.
    std::int32_t type = 0;
    std::memcpy(&type, static_cast<const unsigned int*>(header->getData()) + kHeaderTypeWord, sizeof type);
    if (type != getHeaderType()) {
        return false;
    }
    return headerWordsNeeded(*header) <= std::int64_t(count);
}

std::shared_ptr<Payload> Packer::unpack(const std::shared_ptr<Message>& header) const {
    if (!canUnpack(header)) {
        raiseUnhandledHeader();
    }
    return unpackAccepted(*header);
}

std::shared_ptr<Payload> Packer::unpackIfAccepted(const std::shared_ptr<Message>& header) const {
    return canUnpack(header) ? unpackAccepted(*header) : nullptr;
}

// --- ScalarPacker ------------------------------------------------------------------

bool isScalarTransfer(const kyArray* array) {
    return kyGetNumberOfElements(array) == 1 && kyGetClassID(array) == kyDOUBLE_CLASS && !kyIsComplex(array) &&
           !kyIsSparse(array);
}

namespace {

// header, cleared, as a scalar's header carrying value.
void fillScalarHeader(HeaderMessageImpl& header, double value) {
    header.store<std::int32_t>(kHeaderTypeWord, kScalarHeaderType);
    header.store<double>(kScalarValueWord, value);
    header.setWrittenCount(kScalarHeaderWords);
}

}  // namespace

bool ScalarPacker::canPack(const kyArray* array) const { return isScalarTransfer(array); }

void ScalarPacker::pack(const kyArray* array, std::shared_ptr<Message>& header,
                        std::shared_ptr<Payload>& payload) const {
    const double value = kyGetScalar(array);
    std::shared_ptr<Message> newHeader;
    std::shared_ptr<Payload> newPayload;
    // The block of the last scalar sent, when that send is over.
    const std::shared_ptr<PackedTransfer<ScalarPayload>>& block =
        takePackedTransfer<ScalarPayload>([&](ScalarPayload& kept) { kept.setValue(value); }, value);
    fillScalarHeader(block->header, value);
    sharePackedTransfer(block, newHeader, newPayload);
    header = std::move(newHeader);
    payload = std::move(newPayload);
}

std::int64_t ScalarPacker::headerWordsNeeded(const Message&) const { return kScalarHeaderWords; }

std::shared_ptr<Payload> ScalarPacker::unpackAccepted(const Message& header) const {
    const double value = loadAccepted<double>(header, kScalarValueWord);
    return takeRecycled(
        recyclingSlot<ScalarPayload>(), [&](ScalarPayload& payload) { payload.setValue(value); },
        [&] { return makeHostShared<ScalarPayload>(value); });
}

void packScalarHeader(const kyArray* array, HeaderMessageImpl& header) { fillScalarHeader(header, kyGetScalar(array)); }

bool unpackScalarHeader(const Message& header, double& value) {
    // ScalarPacker::canUnpack's test: word 0 and the value lie within the count.
    if (header.getDatatype() != MPI_UNSIGNED || header.getCount() < kScalarHeaderWords ||
        loadAccepted<std::int32_t>(header, kHeaderTypeWord) != kScalarHeaderType) {
        return false;
    }
    value = loadAccepted<double>(header, kScalarValueWord);
    return true;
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
    // The block of the last array of this class sent, when that send is over.
    if (!withElementType<kyUINT32_CLASS>(classId, [&](auto* typed) {
            typedef KyDataPayload<std::remove_pointer_t<decltype(typed)>> ArrayPayload;
            const std::shared_ptr<PackedTransfer<ArrayPayload>>& block =
                takePackedTransfer<ArrayPayload>([&](ArrayPayload& kept) { kept.reuse(array); }, array);
            HeaderMessageImpl& words = block->header;
            words.store<std::int32_t>(kHeaderTypeWord, kKyDataHeaderType);
            words.store<std::uint64_t>(kNumDimsWord, numDims);
            words.store<std::int32_t>(kClassIdWord, classId);
            words.store<std::int32_t>(kComplexityWord, kyIsComplex(array) ? 1 : 0);
            words.store(kDimsWord, reinterpret_cast<const std::uint64_t*>(kyGetDimensions(array)),
                        std::size_t(numDims));
            words.setWrittenCount(std::int32_t(numDims * 8 / 4 + kDimsWord));
            sharePackedTransfer(block, newHeader, newPayload);
        })) {
        raiseUnhandledMessage();
    }
    header = std::move(newHeader);
    payload = std::move(newPayload);
}

std::int64_t KyDataPacker::headerWordsNeeded(const Message& header) const {
    if (header.getCount() < kDimsWord) {
        return kDimsWord;
    }
    // The count covers the fixed words: read straight from the buffer.
    const std::uint64_t numDims = loadAccepted<std::uint64_t>(header, kNumDimsWord);
    if (numDims >= std::uint64_t(dimensionLimit_)) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return kDimsWord + 2 * std::int64_t(numDims);
}

std::shared_ptr<Payload> KyDataPacker::unpackAccepted(const Message& header) const {
    const std::uint64_t numDims = loadAccepted<std::uint64_t>(header, kNumDimsWord);
    const std::int32_t classId = loadAccepted<std::int32_t>(header, kClassIdWord);
    const std::int32_t complexity = loadAccepted<std::int32_t>(header, kComplexityWord);
    // The dimension sizes follow the fixed words, all within the count.
    const std::uint64_t* dims =
        reinterpret_cast<const std::uint64_t*>(static_cast<const unsigned int*>(header.getData()) + kDimsWord);
    std::shared_ptr<Payload> payload;
    if (!withElementType<kyUINT32_CLASS>(classId, [&](auto* typed) {
            typedef std::remove_pointer_t<decltype(typed)> T;
            auto make = [&] { return makeHostShared<KyDataPayload<T>>(numDims, dims, classId, complexity); };
            if (!isRecycledReceiveSize(numDims, dims, sizeof(T))) {
                payload = make();
                return;
            }
            // The payload of the last such transfer, when that transfer is over.
            payload = takeRecycled(
                recyclingSlot<KyDataPayload<T>>(),
                [&](KyDataPayload<T>& kept) { kept.reuse(numDims, dims, classId, complexity); }, make);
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

std::shared_ptr<Payload> SerialisingPacker::unpackAccepted(const Message& header) const {
    return makeHostShared<ReceiveSerialisingPayload>(loadAccepted<std::uint64_t>(header, kSerialisedLengthWord));
}

// --- registry and dispatch --------------------------------------------------------------

// The registry's first packer is the scalar's; the others come after it.
constexpr std::size_t kFirstNonScalarPacker = 1;

const std::vector<std::shared_ptr<Packer>>& getPackerRegistry() {
    // Never destroyed: it lives as long as the library is loaded.
    static const std::vector<std::shared_ptr<Packer>>* registry = new std::vector<std::shared_ptr<Packer>>{
        std::make_shared<ScalarPacker>(),
        std::make_shared<KyDataPacker>(kDimensionLimit),
        std::make_shared<SerialisingPacker>(),
    };
    return *registry;
}

namespace {

// packArray asking the packers from the one at index first on.
void packWithPackersFrom(std::size_t first, const kyArray* array, std::shared_ptr<Message>& header,
                         std::shared_ptr<Payload>& payload) {
    const std::vector<std::shared_ptr<Packer>>& packers = getPackerRegistry();
    for (std::size_t i = first; i < packers.size(); ++i) {
        if (packers[i]->canPack(array)) {
            packers[i]->pack(array, header, payload);
            return;
        }
    }
    raiseUnhandledMessage();
}

}  // namespace

void packArray(const kyArray* array, std::shared_ptr<Message>& header, std::shared_ptr<Payload>& payload) {
    packWithPackersFrom(0, array, header, payload);
}

void packNonScalarArray(const kyArray* array, std::shared_ptr<Message>& header, std::shared_ptr<Payload>& payload) {
    packWithPackersFrom(kFirstNonScalarPacker, array, header, payload);
}

namespace {

// unpackHeader asking the packers from the one at index first on.
std::shared_ptr<Payload> unpackWithPackersFrom(std::size_t first, const std::shared_ptr<Message>& header) {
    const std::vector<std::shared_ptr<Packer>>& packers = getPackerRegistry();
    for (std::size_t i = first; i < packers.size(); ++i) {
        if (std::shared_ptr<Payload> payload = packers[i]->unpackIfAccepted(header)) {
            return payload;
        }
    }
    raiseUnhandledHeader();
}

}  // namespace

std::shared_ptr<Payload> unpackHeader(const std::shared_ptr<Message>& header) {
    return unpackWithPackersFrom(0, header);
}

std::shared_ptr<Payload> unpackNonScalarHeader(const std::shared_ptr<Message>& header) {
    return unpackWithPackersFrom(kFirstNonScalarPacker, header);
}

}  // namespace QvMPI
}  // namespace Tavrix
