// The memory one collective call lends to MPI, owned past the call when a
// broken-off wait leaves a request behind.
#ifndef QVMPI_METHODS_COLLECTIVES_CALL_OWNER_HPP
#define QVMPI_METHODS_COLLECTIVES_CALL_OWNER_HPP

#include <cstddef>
#include <memory>
#include <vector>

#include "host/ky.hpp"
#include "host/ut.hpp"
#include "methods/methods.hpp"

namespace Tavrix {
namespace QvMPI {
namespace collectives {

typedef std::shared_ptr<unsigned char> Bytes;

// A block of host memory: when it cannot be had the host raises its
// out-of-memory error, as for every other allocation the gateway makes.
inline Bytes newBytes(std::size_t count) {
    unsigned char* block = static_cast<unsigned char*>(utMallocWithCheck(count == 0 ? 1 : count));
    return Bytes(block, [](unsigned char* pointer) { utFree(pointer); });
}

// Everything MPI may touch during one call, kept together: should a wait be
// broken off and its request abandoned, the owner keeps the memory alive
// until MPI lets go of it.
struct CallBuffers {
    std::vector<Bytes> bytes;
    std::vector<OwnedKyArray> arrays;
    // The raw engine's working space, taken again by each block of a call.
    Bytes scratch[2];
    std::size_t scratchBytes[2] = {0, 0};
};

class CallOwner {
public:
    CallOwner() : buffers_(std::make_shared<CallBuffers>()), keepAlive_(buffers_) {}
    unsigned char* temporary(std::size_t count) {
        buffers_->bytes.push_back(newBytes(count));
        return buffers_->bytes.back().get();
    }
    // At least count bytes in slot 0 or 1, the same block for every request
    // of the call that fits in it. A call whose wait was broken off makes no
    // further requests, so a block that grows is no longer MPI's.
    unsigned char* scratch(int slot, std::size_t count) {
        if (buffers_->scratchBytes[slot] < count || !buffers_->scratch[slot]) {
            buffers_->scratch[slot] = newBytes(count);
            buffers_->scratchBytes[slot] = count;
        }
        return buffers_->scratch[slot].get();
    }
    // Keeps the array's data blocks alive (a shared-data copy).
    void keep(const kyArray* array) { buffers_->arrays.emplace_back(kyCreateSharedDataCopy(array)); }
    const TransferBuffers& transferBuffers() const { return keepAlive_; }

private:
    std::shared_ptr<CallBuffers> buffers_;
    TransferBuffers keepAlive_;
};

}  // namespace collectives
}  // namespace QvMPI
}  // namespace Tavrix

#endif
