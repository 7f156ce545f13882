// Payloads: the data messages of a transfer and who owns what they point into.
#include "messages/detail/payloads.hpp"

#include <algorithm>

#include "host/in.hpp"
#include "host/ut.hpp"

namespace Tavrix {
namespace QvMPI {

void KyArrayDeleter::operator()(kyArray* array) const { kyDestroyArray(array); }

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
    // Held until it is handed out, so a failing load behaviour or validation
    // leaves nothing behind.
    OwnedKyArray result(kyDeserialize(buffer_.get(), std::size_t(length_)));
    inRunLoadObjFunction(result.get());
    inValidateLoadedObject(result.get());
    return result.release();
}

template <typename T>
KyDataPayload<T>::KyDataPayload(const kyArray* array)
    // The send side only reads the caller's array; getArray gives it back as it came.
    : array_(const_cast<kyArray*>(array)), ownsArray_(false) {
    addMessages(static_cast<T*>(kyGetData(array)), kyGetNumberOfElements(array));
}

template <typename T>
KyDataPayload<T>::KyDataPayload(std::uint64_t numDims, const std::uint64_t* dims, int classId, int complexity)
    : array_(nullptr), ownsArray_(false) {
    static_assert(sizeof(kySize) == sizeof(std::uint64_t), "dimension sizes are 64-bit");
    // Owned by a guard until the message list is complete: the destructor
    // does not run when the constructor fails.
    OwnedKyArray created(kyCreateNumericArray_730(kySize(numDims), reinterpret_cast<const kySize*>(dims),
                                                  kyClassID(classId), complexity != 0 ? kyCOMPLEX : kyREAL));
    addMessages(static_cast<T*>(kyGetData(created.get())), kyGetNumberOfElements(created.get()));
    array_ = created.release();
    ownsArray_ = true;
}

template <typename T>
KyDataPayload<T>::~KyDataPayload() {
    // A received array that was neither handed out nor discarded belongs to a
    // transfer that failed midway.
    if (ownsArray_) {
        kyDestroyArray(array_);
    }
}

template <typename T>
kyArray* KyDataPayload<T>::getArray() {
    ownsArray_ = false;
    return array_;
}

template <typename T>
void KyDataPayload<T>::discard() {
    if (ownsArray_) {
        ownsArray_ = false;
        kyArray* array = array_;
        array_ = nullptr;
        kyDestroyArray(array);
    }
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
