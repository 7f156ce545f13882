// Payloads: the data messages of a transfer and who owns what they point into.
#include "messages/detail/payloads.hpp"

#include <algorithm>
#include <cstring>

#include "host/in.hpp"
#include "host/ut.hpp"

namespace Tavrix {
namespace QvMPI {

void UtFreeDeleter::operator()(void* pointer) const { utFree(pointer); }

kyArray* ScalarPayload::getArray() { return kyCreateDoubleScalar(value_); }

SendSerialisingPayload::SendSerialisingPayload(const kyArray* array) {
    // The save behaviour may hand back a new array, which is ours to destroy
    // once serialised; otherwise it is the caller's array and stays alone.
    const kyArray* toSerialise = inRunSaveObjFunction(array);
    OwnedKyArray saved(toSerialise != array ? const_cast<kyArray*>(toSerialise) : nullptr);
    serialised_.reset(kySerialize(toSerialise));
    saved.reset();
    length_ = kyGetNumberOfElements(serialised_.get());
    addMessages(static_cast<unsigned char*>(kyGetData(serialised_.get())), length_);
}

kyArray* SendSerialisingPayload::getArray() { return kyCreateDoubleScalar(-1.0); }

ReceiveSerialisingPayload::ReceiveSerialisingPayload(std::uint64_t length)
    : length_(length),
      // At least one byte, so an empty stream still has a valid buffer.
      buffer_(static_cast<unsigned char*>(utMallocWithCheck(std::size_t(std::max<std::uint64_t>(length, 1))))) {
    addMessages(buffer_.get(), length_);
}

kyArray* ReceiveSerialisingPayload::getArray() {
    // Only the bytes that arrived are read: a stream cut short by its data
    // messages is refused as corrupt instead of read on into memory no
    // message wrote (the buffer is not cleared, and may be a reused block).
    std::uint64_t received = 0;
    for (std::uint64_t j = 0; j < getNumMessages(); ++j) {
        received += std::uint64_t(std::max<std::int64_t>(getMessage(j)->getByteCount(), 0));
    }
    received = std::min(received, length_);
    // Held until it is handed out, so a failing load behaviour or validation
    // leaves nothing behind.
    OwnedKyArray result(kyDeserialize(buffer_.get(), std::size_t(received)));
    inRunLoadObjFunction(result.get());
    inValidateLoadedObject(result.get());
    return result.release();
}

template <typename T>
KyDataPayload<T>::KyDataPayload(const kyArray* array) : sent_(array) {
    addMessages(static_cast<T*>(kyGetData(array)), kyGetNumberOfElements(array));
}

namespace {

// The array a received numeric-data header announces. The data messages
// fill the whole real block, so a real array is created without
// zero-filling it (a host extension for speed); a complex one keeps its
// zero-filled creation, the imaginary block being no message's.
OwnedKyArray createReceivedArray(std::uint64_t numDims, const std::uint64_t* dims, int classId, int complexity) {
    static_assert(sizeof(kySize) == sizeof(std::uint64_t), "dimension sizes are 64-bit");
    const kySize* sizes = reinterpret_cast<const kySize*>(dims);
    return OwnedKyArray(complexity != 0
                            ? kyCreateNumericArray_730(kySize(numDims), sizes, kyClassID(classId), kyCOMPLEX)
                            : kyCreateUninitNumericArray(kySize(numDims), sizes, kyClassID(classId), kyREAL));
}

}  // namespace

template <typename T>
KyDataPayload<T>::KyDataPayload(std::uint64_t numDims, const std::uint64_t* dims, int classId, int complexity)
    : received_(createReceivedArray(numDims, dims, classId, complexity)),
      receivedElements_(kyGetNumberOfElements(received_.get())) {
    addMessages(static_cast<T*>(kyGetData(received_.get())), receivedElements_);
}

template <typename T>
void KyDataPayload<T>::reuse(const kyArray* array) {
    received_.reset();
    receivedElements_ = 0;
    sent_ = array;
    replaceMessages(static_cast<T*>(kyGetData(array)), kyGetNumberOfElements(array));
}

template <typename T>
void KyDataPayload<T>::reuse(std::uint64_t numDims, const std::uint64_t* dims, int classId, int complexity) {
    OwnedKyArray created = createReceivedArray(numDims, dims, classId, complexity);
    sent_ = nullptr;
    received_ = std::move(created);
    receivedElements_ = kyGetNumberOfElements(received_.get());
    replaceMessages(static_cast<T*>(kyGetData(received_.get())), receivedElements_);
}

template <typename T>
void KyDataPayload<T>::clearUnreceivedTails() {
    // A data message that brought fewer elements than it has room for (a
    // peer that sent less than its header announced) leaves the rest of its
    // part of the block as it was created: cleared here, so stale memory
    // never shows in a result.
    const std::uint64_t chunk = chunkElements<T>();
    std::uint64_t remaining = receivedElements_;
    T* next = static_cast<T*>(kyGetData(received_.get()));
    const std::uint64_t numMessages = getNumMessages();
    for (std::uint64_t j = 0; j < numMessages && remaining > 0; ++j) {
        const std::uint64_t room = std::min(chunk, remaining);
        const std::uint64_t received = std::min<std::uint64_t>(std::max(messageAt(j).getCount(), 0), room);
        if (received < room) std::memset(next + received, 0, std::size_t(room - received) * sizeof(T));
        next += room;
        remaining -= room;
    }
}

template <typename T>
kyArray* KyDataPayload<T>::getArray() {
    if (received_) {
        clearUnreceivedTails();
        return received_.release();
    }
    // The send side gives the caller's array back as it came; the host's
    // interface has no const arrays.
    return const_cast<kyArray*>(sent_);
}

template <typename T>
void KyDataPayload<T>::discard() {
    received_.reset();
}

template class KyDataPayload<signed char>;
template class KyDataPayload<unsigned char>;
template class KyDataPayload<short>;
template class KyDataPayload<unsigned short>;
template class KyDataPayload<int>;
template class KyDataPayload<unsigned int>;
template class KyDataPayload<float>;
template class KyDataPayload<double>;

}  // namespace QvMPI
}  // namespace Tavrix
