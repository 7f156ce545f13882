// Fuzz target: arbitrary bytes as the serialised form of an array, the way
// they reach the host from a serialised transfer (the receive payload's
// buffer, deserialised with the host's load behaviour and validation).
//
// Checked beyond "no crash, no leak": an array that deserialises serialises
// again into bytes that deserialise to an equal array.
#include <cstdint>
#include <cstring>
#include <memory>

#include "messages/detail/payloads.hpp"
#include "qvmpi/refhost.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using namespace Tavrix::QvMPI;

// Objects of this class pass the host's validation; others are refused.
const char* const kKnownClass = "fz";

void registerClassOnce() {
    static const bool registered = [] {
        qvhost::registerObjectClass(kKnownClass);
        return true;
    }();
    (void)registered;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    registerClassOnce();
    ReceiveSerialisingPayload payload(size);
    std::uint64_t filled = 0;
    for (std::uint64_t i = 0; i < payload.getNumMessages(); ++i) {
        std::shared_ptr<Message> message = payload.getMessage(i);
        std::memcpy(message->getData(), data + filled, std::size_t(message->getByteCount()));
        filled += std::uint64_t(message->getByteCount());
    }
    QV_FUZZ_CHECK(filled == size);

    qvhost::Array received;
    try {
        received.reset(payload.getArray());
    } catch (const qvhost::HostError&) {
        return 0;
    }
    QV_FUZZ_CHECK(bool(received));

    // Serialising what was read and reading it back gives the same array.
    qvhost::Array bytes(kySerialize(received.get()));
    qvhost::Array again(kyDeserialize(kyGetData(bytes.get()), kyGetNumberOfElements(bytes.get())));
    QV_FUZZ_CHECK(received == again);
    return 0;
}
