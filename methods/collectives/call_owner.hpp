// The memory one collective call lends to MPI, owned past the call when a
// broken-off wait leaves a request behind.
#ifndef QVMPI_METHODS_COLLECTIVES_CALL_OWNER_HPP
#define QVMPI_METHODS_COLLECTIVES_CALL_OWNER_HPP

#include <cstddef>
#include <memory>
#include <vector>

#include "host/ky.hpp"
#include "methods/methods.hpp"

namespace Tavrix {
namespace QvMPI {
namespace collectives {

typedef std::shared_ptr<unsigned char> Bytes;

inline Bytes newBytes(std::size_t count) {
    return Bytes(new unsigned char[count == 0 ? 1 : count], std::default_delete<unsigned char[]>());
}

// Everything MPI may touch during one call, kept together: should a wait be
// broken off and its request abandoned, the owner keeps the memory alive
// until MPI lets go of it.
struct CallBuffers {
    std::vector<Bytes> bytes;
    std::vector<OwnedKyArray> arrays;
};

class CallOwner {
public:
    CallOwner() : buffers_(std::make_shared<CallBuffers>()), keepAlive_(buffers_) {}
    unsigned char* temporary(std::size_t count) {
        buffers_->bytes.push_back(newBytes(count));
        return buffers_->bytes.back().get();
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
