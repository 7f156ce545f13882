// Fuzz target: a received header of 0 to 512 bytes from a peer, turned into
// a receive payload by unpackHeader, whose data messages are then written
// the way MPI would fill them and whose array is taken, discarded or left
// to the payload.
//
// Checked beyond "no crash, no leak":
//   - only the words received are read: the same bytes with the rest of the
//     header buffer zero or all ones give the same outcome;
//   - the data messages of a raw numeric payload cover exactly the data block
//     of the array it yields, in order, with no gap;
//   - asking for a message past the last one throws std::out_of_range.
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "messages/detail/packers.hpp"
#include "messages/messages.hpp"
#include "qvmpi/refhost.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using namespace Tavrix::QvMPI;

// Payloads announcing more than this are not built: their allocation is the
// host's business, and the fuzzer must stay within its memory limit.
constexpr std::uint64_t kMemoryBudget = 64u << 20;
// Buffers up to this size are written whole, larger ones at both ends.
constexpr std::int64_t kWriteWholeLimit = 1 << 20;

std::uint64_t wordsAsU64(const unsigned int* words, int index) {
    std::uint64_t value = 0;
    std::memcpy(&value, words + index, sizeof value);
    return value;
}

std::uint64_t elementBytes(std::int32_t classId) {
    switch (classId) {
        case kyDOUBLE_CLASS:
            return 8;
        case kySINGLE_CLASS:
        case kyINT32_CLASS:
        case kyUINT32_CLASS:
            return 4;
        case kyINT16_CLASS:
        case kyUINT16_CLASS:
            return 2;
        case kyINT8_CLASS:
        case kyUINT8_CLASS:
            return 1;
        default:
            return 0;
    }
}

// False when the header announces a payload larger than the budget whose size
// the host could allocate. Sizes that overflow stay in: the host must refuse
// them before allocating anything.
bool withinBudget(const unsigned int* words, int count) {
    if (count < 1) return true;
    const std::int32_t type = std::int32_t(words[kHeaderTypeWord]);
    if (type == kSerialisedHeaderType && count >= kSerialisedHeaderWords) {
        return wordsAsU64(words, kSerialisedLengthWord) <= kMemoryBudget;
    }
    if (type != kKyDataHeaderType || count < kDimsWord) return true;
    const std::uint64_t numDims = wordsAsU64(words, kNumDimsWord);
    if (numDims >= std::uint64_t(kDimensionLimit) || kDimsWord + 2 * numDims > std::uint64_t(count)) return true;
    std::uint64_t bytes = elementBytes(std::int32_t(words[kClassIdWord]));
    if (words[kComplexityWord] != 0) bytes *= 2;
    bool hasZero = false;
    bool overflows = false;
    for (std::uint64_t d = 0; d < numDims; ++d) {
        const std::uint64_t size = wordsAsU64(words, kDimsWord + 2 * int(d));
        if (size == 0) hasZero = true;
        if (__builtin_mul_overflow(bytes, size, &bytes)) overflows = true;
    }
    return hasZero || overflows || bytes <= kMemoryBudget;
}

// What a header turned into, as text, for the comparison of two runs.
std::string unpackAndExercise(const std::uint8_t* data, std::size_t size, unsigned fill, int count, int mode) {
    std::shared_ptr<Message> header = newHeaderMessage();
    auto* words = static_cast<unsigned char*>(header->getData());
    std::memset(words, int(fill), kHeaderWords * 4);
    if (size > 0) std::memcpy(words, data, size);
    header->setCount(count);

    std::shared_ptr<Payload> payload;
    try {
        payload = unpackHeader(header);
    } catch (const qvhost::HostError& error) {
        return "error " + error.identifier();
    }
    std::string outcome = "messages";
    const std::uint64_t numMessages = payload->getNumMessages();
    std::int64_t totalBytes = 0;
    unsigned char* expectedNext = nullptr;
    bool contiguous = true;
    for (std::uint64_t i = 0; i < numMessages; ++i) {
        std::shared_ptr<Message> message = payload->getMessage(i);
        QV_FUZZ_CHECK(message != nullptr);
        const std::int64_t bytes = message->getByteCount();
        QV_FUZZ_CHECK(message->getCount() > 0 && bytes > 0);
        auto* buffer = static_cast<unsigned char*>(message->getData());
        QV_FUZZ_CHECK(buffer != nullptr);
        if (expectedNext != nullptr && buffer != expectedNext) contiguous = false;
        expectedNext = buffer + bytes;
        // What MPI would do on arrival: write every byte of the buffer.
        if (bytes <= kWriteWholeLimit) {
            std::memset(buffer, 0x5a, std::size_t(bytes));
        } else {
            buffer[0] = 0x5a;
            buffer[bytes - 1] = 0x5a;
        }
        totalBytes += bytes;
        outcome += " " + std::to_string(message->getDatatype()) + "x" + std::to_string(message->getCount());
    }
    bool threw = false;
    try {
        payload->getMessage(numMessages);
    } catch (const std::out_of_range&) {
        threw = true;
    }
    QV_FUZZ_CHECK(threw);

    if (mode == 1) {
        payload->discard();
        return outcome + " discarded";
    }
    if (mode == 2) return outcome + " left";  // the payload's destructor cleans up
    try {
        qvhost::Array array(payload->getArray());
        QV_FUZZ_CHECK(bool(array));
        outcome += " array " + qvhost::describe(array.get());
        if (std::int32_t(header->getCount() > 0 ? static_cast<unsigned int*>(header->getData())[0] : 0) ==
                kKyDataHeaderType &&
            numMessages > 0) {
            // The messages are the array's real data block, nothing more.
            QV_FUZZ_CHECK(contiguous);
            QV_FUZZ_CHECK(payload->getMessage(0)->getData() == kyGetData(array.get()));
            QV_FUZZ_CHECK(std::uint64_t(totalBytes) == array.numel() * qvhost::elementSize(array.classId()));
        }
    } catch (const qvhost::HostError& error) {
        outcome += " getArray error " + error.identifier();
    }
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > std::size_t(kHeaderWords) * 4) return -1;
    // A message that is not whole words gives MPI_UNDEFINED as its count.
    const int count = size % 4 == 0 ? int(size / 4) : (size % 4 == 3 ? MPI_UNDEFINED : int(size / 4));
    std::uint32_t zeroTail[kHeaderWords] = {};
    std::memcpy(zeroTail, data, size);
    if (!withinBudget(zeroTail, count < 0 ? 0 : count)) return 0;
    const int mode = size > 0 ? data[size - 1] % 3 : 0;
    const std::string withZeros = unpackAndExercise(data, size, 0x00, count, mode);
    const std::string withOnes = unpackAndExercise(data, size, 0xff, count, mode);
    QV_FUZZ_CHECK_EQ(withZeros, withOnes);
    return 0;
}
