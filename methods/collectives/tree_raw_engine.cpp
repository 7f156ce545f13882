// The polling set's raw engine: binomial trees of point-to-point raw
// messages, every wait an interruptible one.
#include <cstring>
#include <utility>
#include <vector>

#include "methods/collectives/raw_engine.hpp"

namespace Tavrix {
namespace QvMPI {
namespace collectives {

namespace {

// The raw messages of one step, all posted at once and then waited for in
// turn through the common wait loop (each wait watches its partner, the
// checker and Ctrl-C). After a failed or broken-off wait the rest are
// cancelled and completed, bounded, over the call's kept buffers. Each
// message is at most kMaxRawBytes.
class Exchange {
public:
    Exchange(const LabCommunicatorsPtr& set, CallOwner& owner, int capacity)
        : set_(set), keepAlive_(owner.transferBuffers().keepAlive()) {
        posts_.reserve(std::size_t(capacity));
        requests_.reserve(std::size_t(capacity));
    }
    ~Exchange() { cancelFrom(0); }
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    void receive(void* buffer, std::size_t bytes, LabRank source) {
        start(ReceiveWait, source, MPI_Irecv(buffer, int(bytes), MPI_BYTE, source, kRawTag, comm(), next()));
    }
    void send(const void* buffer, std::size_t bytes, LabRank destination) {
        start(SendWait, destination,
              MPI_Isend(buffer, int(bytes), MPI_BYTE, destination, kRawTag, comm(), next()));
    }
    CommOutcome wait() {
        if (startError_ != 0) {
            cancelFrom(0);
            return CommOutcome{startError_, None};
        }
        for (std::size_t i = 0; i < posts_.size(); ++i) {
            const CommOutcome outcome = waitForRequest(&requests_[i], MPI_STATUS_IGNORE, posts_[i].peer,
                                                       posts_[i].kind, 0, set_->getErrorChecking(), keepAlive_);
            if (!outcome.ok()) {
                cancelFrom(i + 1);
                return outcome;
            }
        }
        posts_.clear();
        requests_.clear();
        return CommOutcome{};
    }

private:
    struct Post {
        int kind;
        LabRank peer;
    };
    MPI_Comm comm() const { return set_->getArrayCollectiveComm(); }
    MPI_Request* next() {
        requests_.push_back(MPI_REQUEST_NULL);
        return &requests_.back();
    }
    void start(int kind, LabRank peer, int code) {
        posts_.push_back(Post{kind, peer});
        if (code != 0 && startError_ == 0) startError_ = code;
    }
    void cancelFrom(std::size_t first) {
        if (first < requests_.size()) {
            cancelAndComplete(requests_.data() + first, int(requests_.size() - first), keepAlive_);
        }
        posts_.clear();
        requests_.clear();
    }

    const LabCommunicatorsPtr& set_;
    KeepAlive keepAlive_;
    std::vector<Post> posts_;
    // Reserved up front by the capacity, so MPI's request addresses stay put.
    std::vector<MPI_Request> requests_;
    int startError_ = 0;
};

// The polling set: point-to-point raw messages, every wait an interruptible
// one that watches for deadlocks and idle labs.
class TreeRawEngine : public RawEngine {
public:
    TreeRawEngine(MessageSendFunction send, MessageReceiveFunction receive) : send_(send), receive_(receive) {}

    // Recursive doubling: at each step a lab exchanges its partial result
    // with its partner's and both combine the two as f(lower labs', higher
    // labs'), the same operands in the same order, so every lab gets the
    // same bits. Labs beyond the largest power of two first hand their value
    // to a partner below it and get the result from it at the end.
    CommOutcome allReduce(const void* send, void* recv, std::size_t count, const OpSpec& spec,
                          const LabCommunicatorsPtr& set, CallOwner& owner) override {
        const std::size_t bytes = count * std::size_t(spec.elementBytes);
        if (bytes == 0) return CommOutcome{};
        if (send != recv) std::memcpy(recv, send, bytes);
        unsigned char* acc = static_cast<unsigned char*>(recv);
        if (bytes > kMaxRawBytes) {
            CommOutcome outcome = reduceToZero(acc, count, spec, set, owner);
            if (!outcome.ok()) return outcome;
            return broadcastFromZero(recv, bytes, set, owner);
        }
        const LabRank rank = set->getLabRank();
        const int n = set->getNumLabs();
        int power = 1;
        while (power * 2 <= n) power *= 2;
        if (rank >= power) {
            CommOutcome outcome = sendBytes(acc, bytes, rank - power, set, owner);
            if (!outcome.ok()) return outcome;
            return receiveBytes(acc, bytes, rank - power, set, owner);
        }
        unsigned char* mine = acc;
        unsigned char* other = owner.scratch(0, bytes);
        if (rank + power < n) {
            CommOutcome outcome = receiveBytes(other, bytes, rank + power, set, owner);
            if (!outcome.ok()) return outcome;
            if (combine(other, mine, count, spec, false)) std::swap(mine, other);
        }
        for (int mask = 1; mask < power; mask <<= 1) {
            const LabRank partner = rank ^ mask;
            Exchange exchange(set, owner, 2);
            exchange.receive(other, bytes, partner);
            exchange.send(mine, bytes, partner);
            const CommOutcome outcome = exchange.wait();
            if (!outcome.ok()) return outcome;
            if (combine(other, mine, count, spec, partner < rank)) std::swap(mine, other);
        }
        if (mine != acc) std::memcpy(acc, mine, bytes);
        if (rank + power < n) return sendBytes(acc, bytes, rank + power, set, owner);
        return CommOutcome{};
    }

    CommOutcome reduce(const void* send, void* recv, std::size_t count, const OpSpec& spec, LabRank root,
                       const LabCommunicatorsPtr& set, CallOwner& owner) override {
        const std::size_t bytes = count * std::size_t(spec.elementBytes);
        if (bytes == 0) return CommOutcome{};
        const LabRank rank = set->getLabRank();
        unsigned char* work = rank == 0 && root == 0 ? static_cast<unsigned char*>(recv) : owner.scratch(1, bytes);
        std::memcpy(work, send, bytes);
        CommOutcome outcome = reduceToZero(work, count, spec, set, owner);
        if (!outcome.ok() || root == 0) return outcome;
        if (rank == 0) return sendBytes(work, bytes, root, set, owner);
        if (rank == root) return receiveBytes(recv, bytes, 0, set, owner);
        return CommOutcome{};
    }

    // The root receives from every lab at once; the labs send theirs.
    CommOutcome gather(const void* send, std::size_t bytes, void* const* recvs, LabRank root,
                       const LabCommunicatorsPtr& set, CallOwner& owner) override {
        if (bytes == 0) return CommOutcome{};
        const LabRank rank = set->getLabRank();
        if (rank != root) return sendBytes(send, bytes, root, set, owner);
        const int n = set->getNumLabs();
        Exchange exchange(set, owner, n);
        for (int step = 1; step < n; ++step) {
            const LabRank from = (rank + step) % n;
            exchange.receive(recvs[from], bytes, from);
        }
        return exchange.wait();
    }

    // Every lab sends its bytes to every other lab and receives theirs, all at once.
    CommOutcome allGather(const void* send, std::size_t bytes, void* const* recvs, const LabCommunicatorsPtr& set,
                          CallOwner& owner) override {
        if (bytes == 0) return CommOutcome{};
        const LabRank rank = set->getLabRank();
        const int n = set->getNumLabs();
        Exchange exchange(set, owner, 2 * n);
        for (int step = 1; step < n; ++step) {
            const LabRank from = (rank + n - step) % n;
            exchange.receive(recvs[from], bytes, from);
        }
        for (int step = 1; step < n; ++step) exchange.send(send, bytes, (rank + step) % n);
        return exchange.wait();
    }

    // To rank 0, then from there to every lab: rank 0 sends nothing before it
    // has every lab's part, so a lab broken off here (rank 0 or not) leaves
    // no lab a complete agreement.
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

    // The root sends every lab its slice at once.
    CommOutcome scatter(const void* const* sends, std::size_t bytes, void* recv, LabRank root,
                        const LabCommunicatorsPtr& set, CallOwner& owner) override {
        if (bytes == 0) return CommOutcome{};
        const LabRank rank = set->getLabRank();
        if (rank != root) return receiveBytes(recv, bytes, root, set, owner);
        const int n = set->getNumLabs();
        Exchange exchange(set, owner, n);
        for (int step = 1; step < n; ++step) {
            const LabRank to = (rank + step) % n;
            exchange.send(sends[to], bytes, to);
        }
        return exchange.wait();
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
            if (partial == nullptr) partial = owner.scratch(0, bytes);
            const CommOutcome outcome = receiveBytes(partial, bytes, rank + mask, set, owner);
            if (!outcome.ok()) return outcome;
            combine(partial, acc, count, spec, true);
        }
        return CommOutcome{};
    }

    // The combination of a lab's own partial result (mine) with another's
    // (theirs), in chunks MPI's int counts can hold: f(theirs, mine) in mine
    // when theirsFirst, else f(mine, theirs) in theirs. Returns whether the
    // result is in theirs.
    static bool combine(unsigned char* theirs, unsigned char* mine, std::size_t count, const OpSpec& spec,
                        bool theirsFirst) {
        unsigned char* in = theirsFirst ? theirs : mine;
        unsigned char* inout = theirsFirst ? mine : theirs;
        const std::size_t width = std::size_t(spec.elementBytes);
        const std::size_t step = chunkElements(spec);
        for (std::size_t done = 0; done < count; done += step) {
            int len = int(count - done < step ? count - done : step);
            MPI_Datatype type = spec.mpiType;
            spec.kernel(in + done * width, inout + done * width, &len, &type);
        }
        return !theirsFirst;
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
