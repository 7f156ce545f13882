// The polling set's raw engine: binomial trees of point-to-point raw
// messages, every wait an interruptible one.
#include <cstring>

#include "methods/collectives/raw_engine.hpp"

namespace Tavrix {
namespace QvMPI {
namespace collectives {

namespace {

// The polling set: point-to-point raw messages along trees, every wait an
// interruptible one that watches for deadlocks and idle labs. An allreduce
// combines once, on rank 0, and spreads that one result, so every lab
// receives the same bits.
class TreeRawEngine : public RawEngine {
public:
    TreeRawEngine(MessageSendFunction send, MessageReceiveFunction receive) : send_(send), receive_(receive) {}

    CommOutcome allReduce(const void* send, void* recv, std::size_t count, const OpSpec& spec,
                          const LabCommunicatorsPtr& set, CallOwner& owner) override {
        const std::size_t bytes = count * std::size_t(spec.elementBytes);
        if (bytes == 0) return CommOutcome{};
        if (send != recv) std::memcpy(recv, send, bytes);
        CommOutcome outcome = reduceToZero(static_cast<unsigned char*>(recv), count, spec, set, owner);
        if (!outcome.ok()) return outcome;
        return broadcastFromZero(recv, bytes, set, owner);
    }

    CommOutcome reduce(const void* send, void* recv, std::size_t count, const OpSpec& spec, LabRank root,
                       const LabCommunicatorsPtr& set, CallOwner& owner) override {
        const std::size_t bytes = count * std::size_t(spec.elementBytes);
        if (bytes == 0) return CommOutcome{};
        const LabRank rank = set->getLabRank();
        unsigned char* work = rank == 0 && root == 0 ? static_cast<unsigned char*>(recv) : owner.temporary(bytes);
        std::memcpy(work, send, bytes);
        CommOutcome outcome = reduceToZero(work, count, spec, set, owner);
        if (!outcome.ok() || root == 0) return outcome;
        if (rank == 0) return sendBytes(work, bytes, root, set, owner);
        if (rank == root) return receiveBytes(recv, bytes, 0, set, owner);
        return CommOutcome{};
    }

    CommOutcome gather(const void* send, std::size_t bytes, void* const* recvs, LabRank root,
                       const LabCommunicatorsPtr& set, CallOwner& owner) override {
        if (bytes == 0) return CommOutcome{};
        const LabRank rank = set->getLabRank();
        if (rank != root) return sendBytes(send, bytes, root, set, owner);
        for (LabRank k = 0; k < set->getNumLabs(); ++k) {
            if (k == root) continue;
            const CommOutcome outcome = receiveBytes(recvs[k], bytes, k, set, owner);
            if (!outcome.ok()) return outcome;
        }
        return CommOutcome{};
    }

    // To rank 0, then each lab's bytes from there to every lab.
    CommOutcome allGather(const void* send, std::size_t bytes, void* const* recvs, const LabCommunicatorsPtr& set,
                          CallOwner& owner) override {
        if (bytes == 0) return CommOutcome{};
        CommOutcome outcome = gather(send, bytes, recvs, 0, set, owner);
        if (!outcome.ok()) return outcome;
        const LabRank rank = set->getLabRank();
        for (LabRank k = 0; k < set->getNumLabs(); ++k) {
            // Rank 0 sends its own bytes from where they are.
            void* buffer = k == rank ? const_cast<void*>(send) : recvs[k];
            outcome = broadcastFromZero(buffer, bytes, set, owner);
            if (!outcome.ok()) return outcome;
        }
        return outcome;
    }

    CommOutcome allGatherContiguous(const void* send, std::size_t bytes, void* recv, const LabCommunicatorsPtr& set,
                                    CallOwner& owner) override {
        if (bytes == 0) return CommOutcome{};
        const LabRank rank = set->getLabRank();
        unsigned char* slots = static_cast<unsigned char*>(recv);
        std::memcpy(slots + std::size_t(rank) * bytes, send, bytes);
        CommOutcome outcome;
        if (rank != 0) {
            outcome = sendBytes(send, bytes, 0, set, owner);
        } else {
            for (LabRank k = 1; k < set->getNumLabs() && outcome.ok(); ++k) {
                outcome = receiveBytes(slots + std::size_t(k) * bytes, bytes, k, set, owner);
            }
        }
        if (!outcome.ok()) return outcome;
        return broadcastFromZero(recv, bytes * std::size_t(set->getNumLabs()), set, owner);
    }

    CommOutcome scatter(const void* const* sends, std::size_t bytes, void* recv, LabRank root,
                        const LabCommunicatorsPtr& set, CallOwner& owner) override {
        if (bytes == 0) return CommOutcome{};
        const LabRank rank = set->getLabRank();
        if (rank != root) return receiveBytes(recv, bytes, root, set, owner);
        for (LabRank k = 0; k < set->getNumLabs(); ++k) {
            if (k == root) continue;
            const CommOutcome outcome = sendBytes(sends[k], bytes, k, set, owner);
            if (!outcome.ok()) return outcome;
        }
        return CommOutcome{};
    }

private:
    // Binomial tree toward rank 0: acc (count elements) ends up holding the
    // combination of the labs below this one; rank 0 holds everything.
    CommOutcome reduceToZero(unsigned char* acc, std::size_t count, const OpSpec& spec, const LabCommunicatorsPtr& set,
                             CallOwner& owner) {
        const std::size_t width = std::size_t(spec.elementBytes);
        const std::size_t bytes = count * width;
        const LabRank rank = set->getLabRank();
        const int n = set->getNumLabs();
        unsigned char* partial = nullptr;
        for (int mask = 1; mask < n; mask <<= 1) {
            if ((rank & mask) != 0) return sendBytes(acc, bytes, rank - mask, set, owner);
            if (rank + mask >= n) continue;
            if (partial == nullptr) partial = owner.temporary(bytes);
            const CommOutcome outcome = receiveBytes(partial, bytes, rank + mask, set, owner);
            if (!outcome.ok()) return outcome;
            const std::size_t step = chunkElements(spec);
            for (std::size_t done = 0; done < count; done += step) {
                int len = int(count - done < step ? count - done : step);
                MPI_Datatype type = spec.mpiType;
                spec.kernel(partial + done * width, acc + done * width, &len, &type);
            }
        }
        return CommOutcome{};
    }

    CommOutcome broadcastFromZero(void* buffer, std::size_t bytes, const LabCommunicatorsPtr& set, CallOwner& owner) {
        const LabRank rank = set->getLabRank();
        const int n = set->getNumLabs();
        int mask = 1;
        for (; mask < n; mask <<= 1) {
            if ((rank & mask) != 0) {
                const CommOutcome outcome = receiveBytes(buffer, bytes, rank - mask, set, owner);
                if (!outcome.ok()) return outcome;
                break;
            }
        }
        for (mask >>= 1; mask > 0; mask >>= 1) {
            if (rank + mask < n) {
                const CommOutcome outcome = sendBytes(buffer, bytes, rank + mask, set, owner);
                if (!outcome.ok()) return outcome;
            }
        }
        return CommOutcome{};
    }

    // Messages of at most a gibibyte each.
    CommOutcome sendBytes(const void* buffer, std::size_t bytes, LabRank destination, const LabCommunicatorsPtr& set,
                          CallOwner& owner) {
        CommOutcome outcome;
        const unsigned char* at = static_cast<const unsigned char*>(buffer);
        std::size_t done = 0;
        do {
            const std::size_t n = bytes - done < kMaxRawBytes ? bytes - done : kMaxRawBytes;
            send_(outcome, const_cast<unsigned char*>(at + done), int(n), MPI_BYTE, destination, kRawTag,
                  set->getArrayCollectiveComm(), 0, set->getErrorChecking(), &owner.transferBuffers());
            if (!outcome.ok()) return outcome;
            done += n;
        } while (done < bytes);
        return outcome;
    }

    CommOutcome receiveBytes(void* buffer, std::size_t bytes, LabRank source, const LabCommunicatorsPtr& set,
                             CallOwner& owner) {
        CommOutcome outcome;
        unsigned char* at = static_cast<unsigned char*>(buffer);
        std::size_t done = 0;
        do {
            const std::size_t n = bytes - done < kMaxRawBytes ? bytes - done : kMaxRawBytes;
            MPI_Status status;
            receive_(outcome, at + done, int(n), MPI_BYTE, source, kRawTag, set->getArrayCollectiveComm(), &status, 0,
                     set->getErrorChecking(), &owner.transferBuffers());
            if (!outcome.ok()) return outcome;
            done += n;
        } while (done < bytes);
        return outcome;
    }

    MessageSendFunction send_;
    MessageReceiveFunction receive_;
};

}  // namespace

std::unique_ptr<RawEngine> makeTreeRawEngine(MessageSendFunction send, MessageReceiveFunction receive) {
    return std::unique_ptr<RawEngine>(new TreeRawEngine(send, receive));
}

}  // namespace collectives
}  // namespace QvMPI
}  // namespace Tavrix
