// The raw engines: how a method set moves raw bytes between the labs of a
// set on its collective communicator (MPI's collectives in the blocking set,
// trees of interruptible raw messages in the polling set).
#ifndef QVMPI_METHODS_COLLECTIVES_RAW_ENGINE_HPP
#define QVMPI_METHODS_COLLECTIVES_RAW_ENGINE_HPP

#include <cstddef>
#include <memory>

#include "common/mpi_tags.hpp"
#include "gateway/base/comm_helpers.hpp"
#include "methods/collectives/call_owner.hpp"
#include "methods/detail/reduce_ops.hpp"
#include "methods/methods.hpp"

namespace Tavrix {
namespace QvMPI {
namespace collectives {

// Raw values up to this many bytes per lab take the raw path of a gather or
// a scatter (MPI counts are ints); larger ones travel as transfers, which
// cut themselves into messages.
constexpr std::size_t kMaxRawBytes = std::size_t(1) << 30;
// Tag of the raw messages on the collectives' own communicator.
constexpr int kRawTag = kCollectiveRawTag;

// Moves raw bytes between the labs of a set on its collective communicator.
class RawEngine {
public:
    virtual ~RawEngine() = default;
    // recv gets the combination of every lab's send (count wire elements).
    // send may equal recv.
    virtual CommOutcome allReduce(const void* send, void* recv, std::size_t count, const OpSpec& spec,
                                  const LabCommunicatorsPtr& set, CallOwner& owner) = 0;
    // The same, on the root only (recv is not touched elsewhere).
    virtual CommOutcome reduce(const void* send, void* recv, std::size_t count, const OpSpec& spec, LabRank root,
                               const LabCommunicatorsPtr& set, CallOwner& owner) = 0;
    // recvs (root only; numLabs pointers): recvs[k] gets lab k's bytes.
    // The root's own bytes are not moved (recvs[root] is not touched).
    virtual CommOutcome gather(const void* send, std::size_t bytes, void* const* recvs, LabRank root,
                               const LabCommunicatorsPtr& set, CallOwner& owner) = 0;
    // The same on every lab.
    virtual CommOutcome allGather(const void* send, std::size_t bytes, void* const* recvs,
                                  const LabCommunicatorsPtr& set, CallOwner& owner) = 0;
    // recv (numLabs × bytes) gets every lab's bytes in lab order: the form
    // of the agreement's small records.
    virtual CommOutcome allGatherContiguous(const void* send, std::size_t bytes, void* recv,
                                            const LabCommunicatorsPtr& set, CallOwner& owner) = 0;
    // recv gets the root's sends[k] on lab k (sends is read on the root
    // only; the root's own slice is not moved).
    virtual CommOutcome scatter(const void* const* sends, std::size_t bytes, void* recv, LabRank root,
                                const LabCommunicatorsPtr& set, CallOwner& owner) = 0;
};

// Element counts per MPI call: ints, and at most a gibibyte.
inline std::size_t chunkElements(const OpSpec& spec) { return kMaxRawBytes / std::size_t(spec.elementBytes); }

// The blocking set's engine: MPI's own collectives.
std::unique_ptr<RawEngine> makeMpiRawEngine();
// The polling set's engine: point-to-point raw messages along trees through
// the given (interruptible) send and receive.
std::unique_ptr<RawEngine> makeTreeRawEngine(MessageSendFunction send, MessageReceiveFunction receive);

}  // namespace collectives
}  // namespace QvMPI
}  // namespace Tavrix

#endif
