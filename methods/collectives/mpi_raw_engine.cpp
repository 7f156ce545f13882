// The blocking set's raw engine: MPI's own collectives, in chunks of at most
// a gibibyte.
#include <vector>

#include "methods/collectives/raw_engine.hpp"

namespace Tavrix {
namespace QvMPI {
namespace collectives {

namespace {

// A user operation (and, where the wire element is no MPI type, a datatype)
// for the length of one call.
class MpiOperation {
public:
    // Takes the spec's own MPI handles where it has them and creates only the missing ones. Later
    // steps are skipped once one has failed, so code() must be checked before type() or op() is
    // used.
    explicit MpiOperation(const OpSpec& spec) : type_(spec.mpiType), op_(spec.mpiOp) {
        if (op_ == MPI_OP_NULL) {
            // The 1 declares the operation commutative, which lets MPI combine the labs' values in
            // any order.
            code_ = MPI_Op_create(spec.kernel, 1, &op_);
            if (code_ != 0) op_ = MPI_OP_NULL;
        }
        if (code_ == 0 && type_ == MPI_DATATYPE_NULL) {
            // An element without an MPI type travels as elementBytes plain bytes. MPI accepts a
            // derived type in communication only once it is committed.
            code_ = MPI_Type_contiguous(spec.elementBytes, MPI_BYTE, &type_);
            if (code_ == 0) code_ = MPI_Type_commit(&type_);
            // Set even when a step failed: a type that was built but not committed must still be
            // freed.
            ownsType_ = true;
        }
        // Ownership follows the spec, not op_, which is no longer null here after a creation.
        // Handles that came from the spec are shared and must outlive this object.
        ownsOp_ = spec.mpiOp == MPI_OP_NULL;
    }
    ~MpiOperation() {
        if (ownsOp_ && op_ != MPI_OP_NULL) MPI_Op_free(&op_);
        if (ownsType_ && type_ != MPI_DATATYPE_NULL) MPI_Type_free(&type_);
    }
    // A copy would free the same MPI handles twice.
    MpiOperation(const MpiOperation&) = delete;
    MpiOperation& operator=(const MpiOperation&) = delete;

    int code() const { return code_; }
    MPI_Datatype type() const { return type_; }
    MPI_Op op() const { return op_; }

private:
    MPI_Datatype type_;
    MPI_Op op_;
    int code_ = 0;
    bool ownsType_ = false;
    bool ownsOp_ = false;
};

// The requests of one exchange: completed together, or on an error
// cancelled and completed before the call returns, so that MPI holds none of
// the call's buffers afterwards.
class Requests {
public:
    // The vector gets its full size here and never grows, because MPI is given the addresses of
    // its elements. Unused slots stay null requests.
    explicit Requests(int capacity) : requests_(std::size_t(capacity), MPI_REQUEST_NULL) {}
    // Covers every early return. After a successful waitAll, used_ is 0 and this does nothing.
    ~Requests() { failed(0); }
    Requests(const Requests&) = delete;
    Requests& operator=(const Requests&) = delete;

    // The slot counts as used before the MPI call that fills it. There is no bounds check, so a
    // caller must not take more slots than the capacity it asked for.
    MPI_Request* next() { return &requests_[used_++]; }
    CommOutcome waitAll() {
        const int code = used_ == 0 ? 0 : MPI_Waitall(int(used_), requests_.data(), MPI_STATUSES_IGNORE);
        // Everything has completed, so failed() finds nothing to cancel and just wraps the code 0.
        if (code == 0) used_ = 0;
        return failed(code);
    }
    CommOutcome failed(int code) {
        for (std::size_t i = 0; i < used_; ++i) {
            if (requests_[i] == MPI_REQUEST_NULL) continue;
            // MPI_Cancel only asks for the cancellation. The wait is what completes the request,
            // either as cancelled or, if its message was already matched, as a normal transfer;
            // only then is the buffer free again.
            MPI_Cancel(&requests_[i]);
            MPI_Wait(&requests_[i], MPI_STATUS_IGNORE);
        }
        used_ = 0;
        return CommOutcome{code, None};
    }

private:
    std::vector<MPI_Request> requests_;
    std::size_t used_ = 0;
};

// The blocking set: MPI's own collectives.
class MpiRawEngine : public RawEngine {
public:
    CommOutcome allReduce(const void* send, void* recv, std::size_t count, const OpSpec& spec,
                          const LabCommunicatorsPtr& set, CallOwner&) override {
        // kAnyLab as the root selects MPI_Allreduce and makes every lab a receiver.
        return reduceChunks(send, recv, count, spec, kAnyLab, set);
    }
    CommOutcome reduce(const void* send, void* recv, std::size_t count, const OpSpec& spec, LabRank root,
                       const LabCommunicatorsPtr& set, CallOwner&) override {
        return reduceChunks(send, recv, count, spec, root, set);
    }
    // The gathers and the scatter move each lab's bytes straight between
    // the labs' own arrays with point-to-point messages on the collective
    // communicator: the root's slices leave from their elements and land in
    // the result's, with no buffer of all labs' data and no second copy.
    CommOutcome gather(const void* send, std::size_t bytes, void* const* recvs, LabRank root,
                       const LabCommunicatorsPtr& set, CallOwner&) override {
        // The labs must agree on bytes: a zero size skips the exchange without a message, so a lab
        // with another size would wait for a partner that never comes.
        if (bytes == 0) return CommOutcome{};
        const MPI_Comm comm = set->getArrayCollectiveComm();
        const LabRank rank = set->getLabRank();
        // Each value is one message, so bytes must fit an int. Callers keep it within
        // kMaxRawBytes, which is 2^30 and below the int limit of 2^31 - 1.
        if (rank != root) return CommOutcome{MPI_Send(send, int(bytes), MPI_BYTE, root, kRawTag, comm), None};
        Requests requests(set->getNumLabs());
        for (LabRank k = 0; k < set->getNumLabs(); ++k) {
            // gatherRaw leaves recvs[rank] null, so the root must not post a receive for itself.
            if (k == rank) continue;
            const int code = MPI_Irecv(recvs[k], int(bytes), MPI_BYTE, k, kRawTag, comm, requests.next());
            if (code != 0) return requests.failed(code);
        }
        return requests.waitAll();
    }
    CommOutcome allGather(const void* send, std::size_t bytes, void* const* recvs, const LabCommunicatorsPtr& set,
                          CallOwner&) override {
        if (bytes == 0) return CommOutcome{};
        const MPI_Comm comm = set->getArrayCollectiveComm();
        const LabRank rank = set->getLabRank();
        const int n = set->getNumLabs();
        Requests requests(2 * n);
        // Lab r sends to r+1, r+2, ... first, so no lab is every lab's first.
        for (int step = 1; step < n; ++step) {
            // Adding n keeps the left side of % from going negative: with n = 4 and rank 1, steps
            // 1, 2, 3 give labs 0, 3, 2. The receives are posted before the sends, so arriving
            // messages find their buffers.
            const LabRank from = (rank + n - step) % n;
            const int code = MPI_Irecv(recvs[from], int(bytes), MPI_BYTE, from, kRawTag, comm, requests.next());
            if (code != 0) return requests.failed(code);
        }
        for (int step = 1; step < n; ++step) {
            const LabRank to = (rank + step) % n;
            // All n - 1 sends read the same buffer at once, so it must stay unchanged until
            // waitAll returns.
            const int code = MPI_Isend(send, int(bytes), MPI_BYTE, to, kRawTag, comm, requests.next());
            if (code != 0) return requests.failed(code);
        }
        return requests.waitAll();
    }
    CommOutcome allGatherContiguous(const void* send, std::size_t bytes, void* recv, const LabCommunicatorsPtr& set,
                                    CallOwner&) override {
        if (bytes == 0) return CommOutcome{};
        // MPI wants the size of one lab's part here, not the total. Unlike in allGather, this
        // lab's own part is also written to recv.
        const int count = int(bytes);
        return CommOutcome{MPI_Allgather(send, count, MPI_BYTE, recv, count, MPI_BYTE, set->getArrayCollectiveComm()),
                           None};
    }
    CommOutcome scatter(const void* const* sends, std::size_t bytes, void* recv, LabRank root,
                        const LabCommunicatorsPtr& set, CallOwner&) override {
        if (bytes == 0) return CommOutcome{};
        const MPI_Comm comm = set->getArrayCollectiveComm();
        const LabRank rank = set->getLabRank();
        if (rank != root) {
            return CommOutcome{MPI_Recv(recv, int(bytes), MPI_BYTE, root, kRawTag, comm, MPI_STATUS_IGNORE), None};
        }
        Requests requests(set->getNumLabs());
        for (int step = 1; step < set->getNumLabs(); ++step) {
            // Steps start at 1, so the root never sends to itself and sends[root] may be null.
            // With n = 4 and root 2 the order is 3, 0, 1.
            const LabRank to = (rank + step) % set->getNumLabs();
            const int code = MPI_Isend(sends[to], int(bytes), MPI_BYTE, to, kRawTag, comm, requests.next());
            if (code != 0) return requests.failed(code);
        }
        return requests.waitAll();
    }

private:
    // root kAnyLab: every lab gets the result.
    static CommOutcome reduceChunks(const void* send, void* recv, std::size_t count, const OpSpec& spec, LabRank root,
                                    const LabCommunicatorsPtr& set) {
        if (count == 0) return CommOutcome{};
        // Lives until the function returns, so all chunks share one operation and every return
        // path frees it.
        const MpiOperation operation(spec);
        if (operation.code() != 0) return CommOutcome{operation.code(), None};
        const bool isRoot = root == kAnyLab || root == set->getLabRank();
        // Every lab derives the same chunks from count and spec, which keeps their MPI calls
        // paired. With 8-byte elements a chunk holds 134217728, so 150000000 elements go as
        // 134217728 and then 15782272.
        const std::size_t step = chunkElements(spec);
        const std::size_t width = std::size_t(spec.elementBytes);
        std::size_t done = 0;
        do {
            const std::size_t n = count - done < step ? count - done : step;
            const unsigned char* from = static_cast<const unsigned char*>(send) + done * width;
            // Labs that get no result may pass a null recv, so no offset is computed from it.
            unsigned char* to = isRoot ? static_cast<unsigned char*>(recv) + done * width : nullptr;
            // MPI forbids the send and receive buffers to be the same memory and wants
            // MPI_IN_PLACE instead. In MPI_Reduce only the root may pass it, hence the isRoot
            // test.
            const void* source = from == to && isRoot ? MPI_IN_PLACE : from;
            const int code = root == kAnyLab ? MPI_Allreduce(source, to, int(n), operation.type(), operation.op(),
                                                             set->getArrayCollectiveComm())
                                             : MPI_Reduce(source, to, int(n), operation.type(), operation.op(), root,
                                                          set->getArrayCollectiveComm());
            // Chunks already combined stay in recv, so after an error its content is incomplete
            // and must not be used.
            if (code != 0) return CommOutcome{code, None};
            done += n;
        } while (done < count);
        return CommOutcome{};
    }
};

}  // namespace

std::unique_ptr<RawEngine> makeMpiRawEngine() { return std::unique_ptr<RawEngine>(new MpiRawEngine()); }

}  // namespace collectives
}  // namespace QvMPI
}  // namespace Tavrix
