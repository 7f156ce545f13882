// The array collectives of both method sets: the agreement step, the raw
// path (MPI's collectives, or a tree of interruptible raw messages) and the
// tree of transfers for everything else.
#include <climits>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "gateway/base/comm_helpers.hpp"
#include "host/in.hpp"
#include "methods/detail/method_objects.hpp"
#include "methods/detail/reduce_ops.hpp"

namespace Tavrix {
namespace QvMPI {

namespace {

// Raw values up to this many bytes per lab take the raw path of a gather or
// a scatter (MPI counts are ints); larger ones travel as transfers, which
// cut themselves into messages.
constexpr std::size_t kMaxRawBytes = std::size_t(1) << 30;
// Longer dimension lists take the transfers (gathers) or are refused (reductions).
constexpr int kMaxRawDims = 16;
// Tags of the collectives' own communicators.
constexpr int kRawTag = 1;
// Both ends of a collective's transfer use this one tag: sendValue passes it and receiveValue asks
// for it. Source and arrival order therefore have to tell one transfer from the next.
constexpr int kTransferTag = 2;

// --- buffers --------------------------------------------------------------------

typedef std::shared_ptr<unsigned char> Bytes;

// The shared_ptr's element type is a single byte, so the array deleter has to be named, or delete
// would run on memory that came from new[]. A count of 0 still allocates one byte, so callers
// always get a real address. The bytes are not cleared.
Bytes newBytes(std::size_t count) {
    return Bytes(new unsigned char[count == 0 ? 1 : count], std::default_delete<unsigned char[]>());
}

// Everything MPI may touch during one call, kept together: should a wait be
// broken off and its request abandoned, the owner keeps the memory alive
// until MPI lets go of it.
struct CallBuffers {
    // Each entry is a separate allocation. Growing the vector moves the shared_ptrs but not the
    // blocks, so pointers handed out earlier by temporary() stay good.
    std::vector<Bytes> bytes;
    std::vector<OwnedKyArray> arrays;
};

// Collects the temporary blocks and array copies of one call. run makes one on its stack and
// passes it down, and the raw send and receive functions get its transferBuffers() with each
// message.
class CallOwner {
public:
    // Both members refer to the same CallBuffers. Blocks added after construction are therefore
    // covered by a keepAlive_ that was handed out earlier.
    CallOwner() : buffers_(std::make_shared<CallBuffers>()), keepAlive_(buffers_) {}
    // The block is uninitialised and lives as long as the CallBuffers do, so callers must neither
    // free it nor use it after the last holder of those buffers is gone.
    unsigned char* temporary(std::size_t count) {
        buffers_->bytes.push_back(newBytes(count));
        return buffers_->bytes.back().get();
    }
    // Keeps the array's data blocks alive (a shared-data copy).
    void keep(const kyArray* array) { buffers_->arrays.emplace_back(kyCreateSharedDataCopy(array)); }
    // Returned by reference. The polling engine passes its address to each send and receive, so
    // the owner must outlive those calls.
    const TransferBuffers& transferBuffers() const { return keepAlive_; }

private:
    // Must stay declared before keepAlive_: members are initialised in declaration order and
    // keepAlive_ is built from this pointer.
    std::shared_ptr<CallBuffers> buffers_;
    TransferBuffers keepAlive_;
};

// The 0-by-0 real double that run hands to labs that end without a result of their own, except in
// a gather.
OwnedKyArray emptyResult() { return OwnedKyArray(kyCreateDoubleMatrix_730(0, 0, kyREAL)); }

// --- raw engines ------------------------------------------------------------------

// Moves raw bytes between the labs of a set on its collective communicator.
class RawEngine {
public:
    // Needed because DefaultLabCollectives deletes its engine through a RawEngine pointer.
    virtual ~RawEngine() = default;
    // recv gets the combination of every lab's send (count wire elements).
    // send may equal recv.
    virtual CommOutcome allReduce(const void* send, void* recv, std::size_t count, const OpSpec& spec,
                                  const LabCommunicatorsPtr& set, CallOwner& owner) = 0;
    // The same, on the root only (recv is not touched elsewhere).
    virtual CommOutcome reduce(const void* send, void* recv, std::size_t count, const OpSpec& spec, LabRank root,
                               const LabCommunicatorsPtr& set, CallOwner& owner) = 0;
    // recv (root only; numLabs × bytes) gets every lab's bytes in lab order.
    virtual CommOutcome gather(const void* send, std::size_t bytes, void* recv, LabRank root,
                               const LabCommunicatorsPtr& set, CallOwner& owner) = 0;
    // recv needs numLabs × bytes on every lab, not just on one, and is filled in lab order as in
    // gather. The agreement step runs through this method, so it is the first thing a collective
    // does on the wire.
    virtual CommOutcome allGather(const void* send, std::size_t bytes, void* recv, const LabCommunicatorsPtr& set,
                                  CallOwner& owner) = 0;
    // recv gets slice k of the root's send (numLabs × bytes).
    virtual CommOutcome scatter(const void* send, std::size_t bytes, void* recv, LabRank root,
                                const LabCommunicatorsPtr& set, CallOwner& owner) = 0;
};

// A user operation (and, where the wire element is no MPI type, a datatype)
// for the length of one call.
class MpiOperation {
public:
    // Starts from the handles in the spec and creates only what is null there. Creation stops at
    // the first error, which code() then reports, so callers check code() before they use type()
    // or op().
    explicit MpiOperation(const OpSpec& spec) : type_(spec.mpiType), op_(spec.mpiOp) {
        if (op_ == MPI_OP_NULL) {
            // The 1 declares the operation commutative, which lets MPI combine the labs' values in
            // an order other than rank order.
            code_ = MPI_Op_create(spec.kernel, 1, &op_);
            // A handle from a failed creation must not reach MPI_Op_free, so it is put back to the
            // null value that the destructor tests for.
            if (code_ != 0) op_ = MPI_OP_NULL;
        }
        if (code_ == 0 && type_ == MPI_DATATYPE_NULL) {
            // The element is described to MPI as a plain run of elementBytes bytes. MPI can move
            // it but not calculate with it, so the arithmetic is left to the spec's kernel.
            code_ = MPI_Type_contiguous(spec.elementBytes, MPI_BYTE, &type_);
            if (code_ == 0) code_ = MPI_Type_commit(&type_);
            // Set even when the commit failed, because the type exists by then and still has to be
            // freed. If the creation itself failed, the destructor's null test is what guards the
            // free.
            ownsType_ = true;
        }
        // Asked of the spec and not of op_, which may have been overwritten above with a newly
        // created operation.
        ownsOp_ = spec.mpiOp == MPI_OP_NULL;
    }
    // Frees only the handles made by the constructor. Handles that came with the spec, such as
    // MPI's predefined ones, belong to others and must be left alone.
    ~MpiOperation() {
        if (ownsOp_ && op_ != MPI_OP_NULL) MPI_Op_free(&op_);
        if (ownsType_ && type_ != MPI_DATATYPE_NULL) MPI_Type_free(&type_);
    }
    // A copy would hold the same handles and free them a second time.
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

// Element counts per MPI call: ints, and at most a gibibyte.
std::size_t chunkElements(const OpSpec& spec) { return kMaxRawBytes / std::size_t(spec.elementBytes); }

// The blocking set: MPI's own collectives.
class MpiRawEngine : public RawEngine {
public:
    // The owner goes unused in this engine: MPI's blocking collectives are finished with the
    // buffers when they return, so nothing has to be kept alive beyond the call.
    CommOutcome allReduce(const void* send, void* recv, std::size_t count, const OpSpec& spec,
                          const LabCommunicatorsPtr& set, CallOwner&) override {
        return reduceChunks(send, recv, count, spec, kAnyLab, set);
    }
    CommOutcome reduce(const void* send, void* recv, std::size_t count, const OpSpec& spec, LabRank root,
                       const LabCommunicatorsPtr& set, CallOwner&) override {
        return reduceChunks(send, recv, count, spec, root, set);
    }
    CommOutcome gather(const void* send, std::size_t bytes, void* recv, LabRank root, const LabCommunicatorsPtr& set,
                       CallOwner&) override {
        if (bytes == 0) return CommOutcome{};
        // The cast holds because agree turns off the raw path of a gather above kMaxRawBytes, and
        // 2^30 still fits an int. On labs other than the root recv may be null, as MPI ignores the
        // receive buffer there.
        const int count = int(bytes);
        return CommOutcome{
            MPI_Gather(send, count, MPI_BYTE, recv, count, MPI_BYTE, root, set->getArrayCollectiveComm()), None};
    }
    CommOutcome allGather(const void* send, std::size_t bytes, void* recv, const LabCommunicatorsPtr& set,
                          CallOwner&) override {
        if (bytes == 0) return CommOutcome{};
        // This is the count per lab, not the total. The total may exceed an int, as recv holds
        // numLabs times as many bytes.
        const int count = int(bytes);
        return CommOutcome{MPI_Allgather(send, count, MPI_BYTE, recv, count, MPI_BYTE, set->getArrayCollectiveComm()),
                           None};
    }
    CommOutcome scatter(const void* send, std::size_t bytes, void* recv, LabRank root, const LabCommunicatorsPtr& set,
                        CallOwner&) override {
        if (bytes == 0) return CommOutcome{};
        // Bounded like a gather's count: agree calls a cell raw only when one element's wire form
        // is at most kMaxRawBytes. On labs other than the root send may be null, as MPI reads it
        // at the root only.
        const int count = int(bytes);
        return CommOutcome{
            MPI_Scatter(send, count, MPI_BYTE, recv, count, MPI_BYTE, root, set->getArrayCollectiveComm()), None};
    }

private:
    // root kAnyLab: every lab gets the result.
    static CommOutcome reduceChunks(const void* send, void* recv, std::size_t count, const OpSpec& spec, LabRank root,
                                    const LabCommunicatorsPtr& set) {
        // Returns before any MPI call. The labs agree on that without a message because count
        // follows from the shape they have agreed on.
        if (count == 0) return CommOutcome{};
        const MpiOperation operation(spec);
        if (operation.code() != 0) return CommOutcome{operation.code(), None};
        // With kAnyLab every lab counts as a root, since every lab then has a recv to fill.
        const bool isRoot = root == kAnyLab || root == set->getLabRank();
        // The step is in elements, not bytes: 16-byte elements give 2^30 / 16 = 67108864 per call.
        // A count of 100000000 then takes two calls, of 67108864 and 32891136 elements. All labs
        // must cut alike, or their collective calls would not match.
        const std::size_t step = chunkElements(spec);
        const std::size_t width = std::size_t(spec.elementBytes);
        std::size_t done = 0;
        do {
            const std::size_t n = count - done < step ? count - done : step;
            const unsigned char* from = static_cast<const unsigned char*>(send) + done * width;
            unsigned char* to = isRoot ? static_cast<unsigned char*>(recv) + done * width : nullptr;
            // MPI forbids passing the same block as send and receive buffer, so a reduction in
            // place has to be announced with MPI_IN_PLACE. In MPI_Reduce only the root may do so,
            // hence the isRoot test.
            const void* source = from == to && isRoot ? MPI_IN_PLACE : from;
            const int code = root == kAnyLab ? MPI_Allreduce(source, to, int(n), operation.type(), operation.op(),
                                                             set->getArrayCollectiveComm())
                                             : MPI_Reduce(source, to, int(n), operation.type(), operation.op(), root,
                                                          set->getArrayCollectiveComm());
            if (code != 0) return CommOutcome{code, None};
            done += n;
        } while (done < count);
        return CommOutcome{};
    }
};

// The polling set: point-to-point raw messages along trees, every wait an
// interruptible one that watches for deadlocks and idle labs. An allreduce
// combines once, on rank 0, and spreads that one result, so every lab
// receives the same bits.
class TreeRawEngine : public RawEngine {
public:
    // The two functions do the waiting for every message of this engine. They are passed in so
    // that the trees below stay independent of how a wait is polled.
    TreeRawEngine(MessageSendFunction send, MessageReceiveFunction receive) : send_(send), receive_(receive) {}

    // Uses recv as the accumulator. On labs other than rank 0 it holds only a partial combination
    // after reduceToZero, and the broadcast then overwrites it with the final one.
    CommOutcome allReduce(const void* send, void* recv, std::size_t count, const OpSpec& spec,
                          const LabCommunicatorsPtr& set, CallOwner& owner) override {
        const std::size_t bytes = count * std::size_t(spec.elementBytes);
        if (bytes == 0) return CommOutcome{};
        // The copy is skipped for a reduction in place, as memcpy must not be given overlapping
        // blocks.
        if (send != recv) std::memcpy(recv, send, bytes);
        CommOutcome outcome = reduceToZero(static_cast<unsigned char*>(recv), count, spec, set, owner);
        if (!outcome.ok()) return outcome;
        return broadcastFromZero(recv, bytes, set, owner);
    }

    // The tree always ends at rank 0, whichever lab is the root, and a root other than 0 gets the
    // result in one further message. With 4 labs and root 2, lab 2 first sends its part to lab 0
    // and afterwards receives the full combination back.
    CommOutcome reduce(const void* send, void* recv, std::size_t count, const OpSpec& spec, LabRank root,
                       const LabCommunicatorsPtr& set, CallOwner& owner) override {
        const std::size_t bytes = count * std::size_t(spec.elementBytes);
        if (bytes == 0) return CommOutcome{};
        const LabRank rank = set->getLabRank();
        // Only rank 0 acting as the root may accumulate straight into recv. All other labs need
        // scratch space, because their recv must stay untouched or may be null, and send is const.
        unsigned char* work = rank == 0 && root == 0 ? static_cast<unsigned char*>(recv) : owner.temporary(bytes);
        std::memcpy(work, send, bytes);
        CommOutcome outcome = reduceToZero(work, count, spec, set, owner);
        if (!outcome.ok() || root == 0) return outcome;
        if (rank == 0) return sendBytes(work, bytes, root, set, owner);
        // Cannot be mistaken for a message of the tree: within reduceToZero a lab receives only
        // from ranks above its own, and this one comes from rank 0.
        if (rank == root) return receiveBytes(recv, bytes, 0, set, owner);
        return CommOutcome{};
    }

    // Direct messages to the root rather than a tree. The root takes them one after another in lab
    // order, so a slow low-numbered lab holds up the ones after it but cannot change which slot
    // their bytes land in.
    CommOutcome gather(const void* send, std::size_t bytes, void* recv, LabRank root, const LabCommunicatorsPtr& set,
                       CallOwner& owner) override {
        if (bytes == 0) return CommOutcome{};
        const LabRank rank = set->getLabRank();
        if (rank != root) return sendBytes(send, bytes, root, set, owner);
        unsigned char* slots = static_cast<unsigned char*>(recv);
        // The root's own slot is copied locally, and the loop below skips it: the root sends no
        // message to itself.
        std::memcpy(slots + std::size_t(rank) * bytes, send, bytes);
        for (LabRank k = 0; k < set->getNumLabs(); ++k) {
            if (k == root) continue;
            const CommOutcome outcome = receiveBytes(slots + std::size_t(k) * bytes, bytes, k, set, owner);
            if (!outcome.ok()) return outcome;
        }
        return CommOutcome{};
    }

    // Gathers on rank 0 and spreads the whole row from there, so the bytes each lab ends up with
    // are one and the same copy. The broadcast moves numLabs × bytes along each tree edge.
    CommOutcome allGather(const void* send, std::size_t bytes, void* recv, const LabCommunicatorsPtr& set,
                          CallOwner& owner) override {
        const CommOutcome outcome = gather(send, bytes, recv, 0, set, owner);
        if (!outcome.ok()) return outcome;
        return broadcastFromZero(recv, bytes * std::size_t(set->getNumLabs()), set, owner);
    }

    // The root serves the other labs in rank order and copies its own slice last. A failed send
    // returns at once, so recv is then unwritten on the root.
    CommOutcome scatter(const void* send, std::size_t bytes, void* recv, LabRank root, const LabCommunicatorsPtr& set,
                        CallOwner& owner) override {
        if (bytes == 0) return CommOutcome{};
        const LabRank rank = set->getLabRank();
        if (rank != root) return receiveBytes(recv, bytes, root, set, owner);
        const unsigned char* slices = static_cast<const unsigned char*>(send);
        for (LabRank k = 0; k < set->getNumLabs(); ++k) {
            if (k == root) continue;
            const CommOutcome outcome = sendBytes(slices + std::size_t(k) * bytes, bytes, k, set, owner);
            if (!outcome.ok()) return outcome;
        }
        std::memcpy(recv, slices + std::size_t(rank) * bytes, bytes);
        return CommOutcome{};
    }

private:
    // Binomial tree toward rank 0: acc (count elements) ends up holding the
    // combination of the labs below this one; rank 0 holds everything.
    CommOutcome reduceToZero(unsigned char* acc, std::size_t count, const OpSpec& spec, const LabCommunicatorsPtr& set,
                             CallOwner& owner) {
        // At step mask, a lab with that bit set sends to rank - mask and is done, while the others
        // receive from rank + mask. With 5 labs, step 1 sends 1 to 0 and 3 to 2, step 2 sends 2 to
        // 0, and step 4 sends 4 to 0.
        const std::size_t width = std::size_t(spec.elementBytes);
        const std::size_t bytes = count * width;
        const LabRank rank = set->getLabRank();
        const int n = set->getNumLabs();
        unsigned char* partial = nullptr;
        for (int mask = 1; mask < n; mask <<= 1) {
            // The lowest set bit of the rank decides when a lab sends, and by then it has taken in
            // all its children. Returning here matters: going on would make the lab receive from
            // labs that send elsewhere.
            if ((rank & mask) != 0) return sendBytes(acc, bytes, rank - mask, set, owner);
            // No partner at this distance, but the lab may still have to send at a larger one. Lab
            // 4 of 5 skips steps 1 and 2 this way and sends at step 4, so this must not become a
            // break.
            if (rank + mask >= n) continue;
            // One block serves all the children, since each is combined into acc before the next
            // arrives. Labs that only send allocate nothing.
            if (partial == nullptr) partial = owner.temporary(bytes);
            const CommOutcome outcome = receiveBytes(partial, bytes, rank + mask, set, owner);
            if (!outcome.ok()) return outcome;
            const std::size_t step = chunkElements(spec);
            // The kernel takes its count as an int, as MPI's user functions do, so long values are
            // combined piece by piece.
            for (std::size_t done = 0; done < count; done += step) {
                int len = int(count - done < step ? count - done : step);
                MPI_Datatype type = spec.mpiType;
                // The kernel follows MPI's user function convention and leaves its result in the
                // second argument. Here acc becomes child op own, with the higher labs on the
                // left, so the tree relies on the operation being commutative. reduceInline
                // arranges its arguments the other way round to keep lab order.
                spec.kernel(partial + done * width, acc + done * width, &len, &type);
            }
        }
        // Only rank 0 gets here without an error: any other rank has a set bit below n and has
        // left through the send above.
        return CommOutcome{};
    }

    // Runs the tree of reduceToZero backwards: a lab receives once, from its parent, and then
    // passes the buffer on to its children, the farthest first. With 5 labs, lab 0 sends to 4, 2
    // and 1, and lab 2 sends on to 3.
    CommOutcome broadcastFromZero(void* buffer, std::size_t bytes, const LabCommunicatorsPtr& set, CallOwner& owner) {
        const LabRank rank = set->getLabRank();
        const int n = set->getNumLabs();
        int mask = 1;
        // Stops at the lowest set bit of the rank, which names the parent. Rank 0 has none and
        // runs through, leaving mask at the first power of two that is not below n.
        for (; mask < n; mask <<= 1) {
            if ((rank & mask) != 0) {
                const CommOutcome outcome = receiveBytes(buffer, bytes, rank - mask, set, owner);
                if (!outcome.ok()) return outcome;
                break;
            }
        }
        // Starts one step below the bit the lab received on, which is exactly the range of its
        // children. Lab 2 of 5 leaves the first loop with mask 2, so it has one step left and
        // sends to lab 3.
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
        // Shared by all the trees. The pieces go out in order and with one tag. MPI keeps the
        // order of messages between two labs on one communicator, so the receiver can put them
        // together without numbering them.
        CommOutcome outcome;
        const unsigned char* at = static_cast<const unsigned char*>(buffer);
        std::size_t done = 0;
        // The body runs at least once, so a size of 0 still sends one empty message. receiveBytes
        // has the same form and waits for it.
        do {
            const std::size_t n = bytes - done < kMaxRawBytes ? bytes - done : kMaxRawBytes;
            // The cast only satisfies the parameter type, as a send reads the buffer. The owner's
            // buffers go along so that the memory outlasts a send that is broken off.
            send_(outcome, const_cast<unsigned char*>(at + done), int(n), MPI_BYTE, destination, kRawTag,
                  set->getArrayCollectiveComm(), 0, set->getErrorChecking(), &owner.transferBuffers());
            if (!outcome.ok()) return outcome;
            done += n;
        } while (done < bytes);
        return outcome;
    }

    // Must cut the size exactly as sendBytes does, and both sides must pass the same total. 2.5
    // gibibytes, for example, arrive as pieces of 1, 1 and 0.5.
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

    // Both stay fixed after construction, and the engine keeps no state of a call. Each call
    // brings its own set and owner.
    MessageSendFunction send_;
    MessageReceiveFunction receive_;
};

// --- the set as the transfers of the collectives see it -----------------------------

// The set with the collectives' header and payload communicators in place
// of the users', so that the method set's own sender and receiver carry the
// collectives' transfers.
class CollectiveView : public LabCommunicators {
public:
    // Short-lived: run and discardPending make one when they need it. Code that gets the view as
    // its set works on the collectives' communicators without knowing it.
    explicit CollectiveView(LabCommunicatorsPtr set) : set_(std::move(set)) {}
    // This and getPayloadComm are the two answers that differ from the set's own. With the users'
    // communicators here, a collective's transfer could be taken by a user's receive, or take a
    // user's message.
    MPI_Comm getHeaderComm() const override { return set_->getArrayCollectiveHeaderComm(); }
    MPI_Comm getPayloadComm() const override { return set_->getArrayCollectivePayloadComm(); }
    MPI_Comm getBarrierComm() const override { return set_->getBarrierComm(); }
    MPI_Comm getExportComm() const override { return set_->getExportComm(); }
    MPI_Comm getCollectiveComm() const override { return set_->getCollectiveComm(); }
    // Changes of state go through to the real set. Kept in the view, they would be lost when the
    // view goes away at the end of the call.
    void markCollectiveCommBroken() override { set_->markCollectiveCommBroken(); }
    bool isCollectiveCommBroken() const override { return set_->isCollectiveCommBroken(); }
    void renewCollectiveComm() override { set_->renewCollectiveComm(); }
    void recordCollective(const CollectiveStep& step) override { set_->recordCollective(step); }
    std::uint64_t getCollectivesStarted() const override { return set_->getCollectivesStarted(); }
    bool getCollectiveStep(std::uint64_t number, CollectiveStep& step) const override {
        return set_->getCollectiveStep(number, step);
    }
    MPI_Comm getArrayCollectiveComm() const override { return set_->getArrayCollectiveComm(); }
    MPI_Comm getArrayCollectiveHeaderComm() const override { return set_->getArrayCollectiveHeaderComm(); }
    MPI_Comm getArrayCollectivePayloadComm() const override { return set_->getArrayCollectivePayloadComm(); }
    LabRank getLabRank() const override { return set_->getLabRank(); }
    int getNumLabs() const override { return set_->getNumLabs(); }
    // Requests are recorded with the underlying set, as one that is broken off has to stay known
    // there after the view is gone.
    void addRequest(MPI_Request* request, std::shared_ptr<const void> keepAlive) override {
        set_->addRequest(request, std::move(keepAlive));
    }
    int removeRequest(MPI_Request* request) override { return set_->removeRequest(request); }
    ErrorChecking* getErrorChecking() const override { return set_->getErrorChecking(); }
    // The view owns nothing: the set is released by its registry.
    void release() override {}
    bool isLive() const override { return set_->isLive(); }

private:
    LabCommunicatorsPtr set_;
};

// --- what one lab contributes --------------------------------------------------------

struct Shape {
    // Read this before the sizes. shapeOf leaves dims empty and numel at 0 for a value that is not
    // raw, so such a value reports 0 bytes however large it is.
    bool isRaw = false;  // full numeric or logical, at most kMaxRawDims dimensions
    kyClassID classId = kyUNKNOWN_CLASS;
    bool isComplex = false;
    std::vector<kySize> dims;
    std::size_t numel = 0;
    std::size_t elementBytes = 0;  // of one real element

    // The size of the real block alone, which is also that of the imaginary block when the host
    // keeps the two apart.
    std::size_t realBytes() const { return numel * elementBytes; }
    // The bytes that travel: 3 complex doubles make 3 × 8 × 2 = 48. For integers that are widened
    // for a reduction the wire is larger than this, and the reductions work that size out
    // themselves.
    std::size_t wireBytes() const { return realBytes() * (isComplex ? 2 : 1); }
};

// Accepts null and then returns a shape that is not raw. The element loop in agree counts on this
// for kyGetCell results that are null.
Shape shapeOf(const kyArray* array) {
    Shape shape;
    if (array == nullptr) return shape;
    shape.classId = kyGetClassID(array);
    shape.isComplex = kyIsComplex(array);
    shape.elementBytes = classElementBytes(shape.classId);
    // Relies on the numeric classes being numbered without a gap from double to uint64. Logical is
    // tested on its own.
    const bool isNumericOrLogical =
        (shape.classId >= kyDOUBLE_CLASS && shape.classId <= kyUINT64_CLASS) || shape.classId == kyLOGICAL_CLASS;
    const kySize numDims = kyGetNumberOfDimensions(array);
    // Sparse arrays do not have the one full block of elements that the raw path copies. The limit
    // on dimensions is the size of LabPart::dims.
    shape.isRaw = isNumericOrLogical && !kyIsSparse(array) && numDims <= kySize(kMaxRawDims);
    if (!shape.isRaw) return shape;
    const kySize* dims = kyGetDimensions(array);
    shape.dims.assign(dims, dims + numDims);
    shape.numel = std::size_t(kyGetNumberOfElements(array));
    return shape;
}

// Complex arrays either keep separate real and imaginary blocks or one
// interleaved block (then the host gives no imaginary block); the wire
// always carries interleaved pairs.
bool isInterleaved(const kyArray* array) { return kyIsComplex(array) && kyGetImagData(array) == nullptr; }

// The wire form of a complex (or, promoted, real) array: the array's own
// block when it is interleaved already, else a copy in owner.
const unsigned char* complexWire(const kyArray* array, const Shape& shape, CallOwner& owner) {
    // No copy is made here, so the pointer is good only while the array lives. In the other case
    // below it is good as long as the owner's buffers.
    if (isInterleaved(array)) return static_cast<const unsigned char*>(kyGetData(array));
    const std::size_t width = shape.elementBytes;
    // Room for numel pairs. The real doubles 1, 2, 3 become 1, 0, 2, 0, 3, 0 in 48 bytes, and the
    // imaginary parts of separate blocks take the places of the zeros.
    unsigned char* wire = owner.temporary(2 * shape.realBytes());
    const unsigned char* re = static_cast<const unsigned char*>(kyGetData(array));
    const unsigned char* im = static_cast<const unsigned char*>(kyGetImagData(array));
    for (std::size_t i = 0; i < shape.numel; ++i) {
        std::memcpy(wire + 2 * i * width, re + i * width, width);
        // The host gives no imaginary block for a real array, which is how a real value promoted
        // among complex ones gets here.
        if (im != nullptr) {
            std::memcpy(wire + (2 * i + 1) * width, im + i * width, width);
        } else {
            std::memset(wire + (2 * i + 1) * width, 0, width);
        }
    }
    return wire;
}

// A new array of the shape whose block MPI may fill in place: the real
// block, or the interleaved block of a complex array (null when the host
// keeps complex parts apart: fill it with fillFromWire).
OwnedKyArray newArrayOf(const Shape& shape, void*& wireTarget) {
    // The block is created uninitialised, so the caller has to fill all of it before the array is
    // handed out.
    OwnedKyArray array(kyCreateUninitNumericArray(kySize(shape.dims.size()), shape.dims.data(), shape.classId,
                                                  shape.isComplex ? kyCOMPLEX : kyREAL));
    // Whether a complex array is interleaved is known only once the host has made one, so the
    // question is put to the new array.
    wireTarget = !shape.isComplex || isInterleaved(array.get()) ? kyGetData(array.get()) : nullptr;
    return array;
}

// The reverse of complexWire. The pairs 1, 4, 2, 5 give a real block of 1, 2 and an imaginary
// block of 4, 5 where the host keeps them apart, and are copied as they are where it does not.
void fillFromWire(kyArray* array, const Shape& shape, const unsigned char* wire) {
    if (!shape.isComplex || isInterleaved(array)) {
        std::memcpy(kyGetData(array), wire, shape.wireBytes());
        return;
    }
    const std::size_t width = shape.elementBytes;
    unsigned char* re = static_cast<unsigned char*>(kyGetData(array));
    unsigned char* im = static_cast<unsigned char*>(kyGetImagData(array));
    for (std::size_t i = 0; i < shape.numel; ++i) {
        std::memcpy(re + i * width, wire + 2 * i * width, width);
        std::memcpy(im + i * width, wire + (2 * i + 1) * width, width);
    }
}

// Goes by the complexity of the agreed shape and not by that of the array. A real array under a
// complex shape is thereby promoted instead of being read as pairs it does not have.
const unsigned char* wireOf(const kyArray* array, const Shape& shape, CallOwner& owner) {
    if (shape.isComplex) return complexWire(array, shape, owner);
    return static_cast<const unsigned char*>(kyGetData(array));
}

// Logical arrays add and multiply as doubles (true + true is 2).
OwnedKyArray asDoubles(const kyArray* logical) {
    // Any nonzero byte becomes exactly 1.0, so a sum counts the true elements whatever value the
    // host stores for true.
    const Shape shape = shapeOf(logical);
    OwnedKyArray doubles(
        kyCreateUninitNumericArray(kySize(shape.dims.size()), shape.dims.data(), kyDOUBLE_CLASS, kyREAL));
    const unsigned char* from = static_cast<const unsigned char*>(kyGetData(logical));
    double* to = static_cast<double*>(kyGetData(doubles.get()));
    for (std::size_t i = 0; i < shape.numel; ++i) to[i] = from[i] != 0 ? 1.0 : 0.0;
    return doubles;
}

// run applies this before the value is described to the other labs, and collectiveCanCombine
// applies it before it looks up the operation. The two must go by the same rule, or a check could
// pass for a class that is not the one reduced. Other operations keep the logical class.
bool convertsToDouble(ReduceOp op, kyClassID classId) {
    return classId == kyLOGICAL_CLASS && (op == ReduceOp::Sum || op == ReduceOp::Prod);
}

// --- the agreement step ------------------------------------------------------------------

// What one lab passed, as every lab receives it: one allgather of these
// fixed-size parts. Small raw values travel inline, so that a reduction or a
// gather of a few elements needs no second step: every lab then combines
// the same parts in lab order itself, which gives every lab the same bits.
constexpr std::size_t kInlineBytes = 64;

// Sent as raw bytes, so it must hold no pointers and have the same layout on every lab. With the
// fields below it takes 40 + 128 + 64 = 232 bytes, whatever the size of the value.
struct LabPart {
    std::int32_t refusal;  // CollectiveRefusal
    // One number for both, so a single comparison in judge covers them: kind 2 with op 3 gives 35.
    // The codes stay distinct as long as op is below 16.
    std::int32_t call;     // kind * 16 + op
    std::int32_t root;
    std::int32_t hasSay;  // 0: the value's fields say nothing (a scatter's non-root labs, a refusal)
    std::int32_t classId;
    std::int32_t isComplex;
    std::int32_t isRaw;
    std::int32_t numDims;
    std::int32_t inlineBytes;  // bytes of the value in data, -1 when it does not travel here
    // Fills the tenth 32-bit place, so that dims starts at byte 40, a multiple of 8, without
    // padding in between.
    std::int32_t spare;
    std::uint64_t dims[kMaxRawDims];
    unsigned char data[kInlineBytes];

    // Rebuilds the sender's shape from what travelled, with numel as the product of the
    // dimensions: 2 by 3 gives 6. It marks the result raw without asking, so it is meant for a
    // part whose isRaw is set.
    Shape shape() const {
        Shape result;
        result.isRaw = true;
        result.classId = kyClassID(classId);
        result.isComplex = isComplex != 0;
        result.elementBytes = classElementBytes(result.classId);
        result.numel = 1;
        for (int i = 0; i < numDims; ++i) {
            result.dims.push_back(kySize(dims[i]));
            result.numel *= std::size_t(dims[i]);
        }
        return result;
    }
    // Compares class and dimensions exactly, so a 1-by-3 and a 3-by-1 value differ although both
    // have 3 elements. Only reductions pass false for complexityCounts.
    bool sameValueShape(const LabPart& other, bool complexityCounts) const {
        if (classId != other.classId || numDims != other.numDims) return false;
        if (complexityCounts && isComplex != other.isComplex) return false;
        for (int i = 0; i < numDims; ++i) {
            if (dims[i] != other.dims[i]) return false;
        }
        return true;
    }
};

// Expects a part that has been cleared, since it writes only the dimensions in use. A value that
// is not raw still has its say, but with numDims 0.
void describe(LabPart& part, const Shape& shape) {
    part.hasSay = 1;
    part.classId = shape.classId;
    part.isComplex = shape.isComplex ? 1 : 0;
    part.isRaw = shape.isRaw ? 1 : 0;
    part.numDims = shape.isRaw ? int(shape.dims.size()) : 0;
    for (std::size_t i = 0; i < shape.dims.size() && shape.isRaw; ++i) part.dims[i] = shape.dims[i];
}

// The first lab's part that had a say; null when none did.
const LabPart* firstWithSay(const std::vector<LabPart>& parts) {
    // The result points into parts, so it is valid only as long as that vector is neither resized
    // nor destroyed.
    for (const LabPart& part : parts)
        if (part.hasSay) return &part;
    return nullptr;
}

// --- the method object --------------------------------------------------------------

class DefaultLabCollectives : public LabCollectives {
public:
    // Takes over the engine, which the destructor deletes. The sender and receiver are those of a
    // method set and are only borrowed, so they must outlive this object.
    DefaultLabCollectives(RawEngine* engine, LabSender* sender, LabReceiver* receiver)
        : engine_(engine), sender_(sender), receiver_(receiver) {}
    ~DefaultLabCollectives() override { delete engine_; }

    // The caller has to look at both outcome and agreement. A refusal leaves the outcome in order,
    // and result is set only when neither reports trouble.
    void run(CommOutcome& outcome, const CollectiveCall& call, kyArray*& result, CollectiveAgreement& agreement,
             LabCommunicatorsPtr set, std::uint64_t& bytes) override;
    // Throws away what a broken-off collective left on the set's collective
    // communicators.
    void discardPending(LabCommunicatorsPtr set) override;

private:
    void agree(CommOutcome& outcome, const CollectiveCall& call, const kyArray* value, const LabCommunicatorsPtr& set,
               std::vector<LabPart>& parts, CallOwner& owner);
    // The combination of the inline values of every lab's part, in lab order.
    void reduceInline(const CollectiveCall& call, const Shape& shape, const std::vector<LabPart>& parts,
                      OwnedKyArray& result, const LabCommunicatorsPtr& set);
    void gatherInline(const CollectiveCall& call, const Shape& shape, const std::vector<LabPart>& parts,
                      OwnedKyArray& result, const LabCommunicatorsPtr& set);

    void reduceRaw(CommOutcome& outcome, const CollectiveCall& call, const kyArray* value, const Shape& shape,
                   OwnedKyArray& result, const LabCommunicatorsPtr& set, CallOwner& owner, std::uint64_t& bytes);
    void gatherRaw(CommOutcome& outcome, const CollectiveCall& call, const Shape& shape, OwnedKyArray& result,
                   const LabCommunicatorsPtr& set, CallOwner& owner, std::uint64_t& bytes);
    void scatterRaw(CommOutcome& outcome, const CollectiveCall& call, const Shape& shape, OwnedKyArray& result,
                    const LabCommunicatorsPtr& set, CallOwner& owner, std::uint64_t& bytes);

    // The three transfer paths expect a CollectiveView as their set, so that the sender and
    // receiver work on the collectives' own communicators.
    void reduceTransfers(CommOutcome& outcome, const CollectiveCall& call, OwnedKyArray& result,
                         const LabCommunicatorsPtr& view, std::uint64_t& bytes);
    void gatherTransfers(CommOutcome& outcome, const CollectiveCall& call, OwnedKyArray& result,
                         const LabCommunicatorsPtr& view, std::uint64_t& bytes);
    void scatterTransfers(CommOutcome& outcome, const CollectiveCall& call, OwnedKyArray& result,
                          const LabCommunicatorsPtr& view, std::uint64_t& bytes);
    // Returns whether the outcome is ok. It adds to bytes where run's other steps set it, so one
    // lab's several sends are summed.
    bool sendValue(CommOutcome& outcome, const kyArray* value, LabRank destination, const LabCommunicatorsPtr& view,
                   std::uint64_t& bytes);
    bool receiveValue(CommOutcome& outcome, OwnedKyArray& value, LabRank source, const LabCommunicatorsPtr& view);
    // value in at root 0, out elsewhere.
    bool broadcastValue(CommOutcome& outcome, OwnedKyArray& value, const LabCommunicatorsPtr& view,
                        std::uint64_t& bytes);

    RawEngine* engine_;
    LabSender* sender_;
    LabReceiver* receiver_;
};

void DefaultLabCollectives::agree(CommOutcome& outcome, const CollectiveCall& call, const kyArray* value,
                                  const LabCommunicatorsPtr& set, std::vector<LabPart>& parts, CallOwner& owner) {
    LabPart mine;
    // Clears the fields that stay unused too, so that the whole struct can be sent without
    // uninitialised bytes in it.
    std::memset(&mine, 0, sizeof mine);
    mine.refusal = std::int32_t(call.refusal);
    mine.call = std::int32_t(call.kind) * 16 + std::int32_t(call.op);
    mine.root = call.root;
    // Zero would be a valid size, that of an empty value travelling inline, so absence needs the
    // -1.
    mine.inlineBytes = -1;
    const LabRank rank = set->getLabRank();
    // A refusing lab still takes part in the allgather below. If it returned here, the other labs
    // would wait for its part, and they would not learn of the refusal.
    if (call.refusal != CollectiveRefusal::None) {
        // Nothing to say about the value.
    } else if (call.kind == CollectiveKind::Scatter) {
        if (rank == call.root) {
            // The root's cell: raw when its elements are all of one class
            // and size.
            const kySize count = kyGetNumberOfElements(value);
            // The first element sets the pattern for the rest. A cell of 1-by-3 doubles is
            // uniform, but one 3-by-1 or complex element among them sends the whole scatter to the
            // transfers.
            const Shape first = shapeOf(kyGetCell(value, 0));
            bool uniform = first.isRaw && first.wireBytes() <= kMaxRawBytes;
            for (kySize k = 1; uniform && k < count; ++k) {
                const Shape other = shapeOf(kyGetCell(value, k));
                uniform = other.isRaw && other.classId == first.classId && other.isComplex == first.isComplex &&
                          other.dims == first.dims;
            }
            describe(mine, first);
            // Cleared after describe has copied the first element's own flag. The root keeps its
            // say, and judge then finds a value that is not raw.
            if (!uniform) mine.isRaw = 0;
        }
    } else {
        Shape shape = shapeOf(value);
        const bool isGathering = call.kind == CollectiveKind::Gather || call.kind == CollectiveKind::AllGather;
        // A size limit for gathers only. A raw reduction may be larger, because the engines cut it
        // into several calls or messages.
        if (isGathering && shape.wireBytes() > kMaxRawBytes) shape.isRaw = false;
        describe(mine, shape);
        // The limit is on the wire form: 8 real doubles or 4 complex ones just fit. A user's
        // function is left out because it is applied to whole arrays in reduceTransfers, not to
        // inline bytes.
        if (shape.isRaw && shape.wireBytes() <= kInlineBytes && call.op != ReduceOp::Function) {
            // Complex values inline as interleaved pairs.
            mine.inlineBytes = std::int32_t(shape.wireBytes());
            // The test for 0 keeps memcpy away from the data pointer of an empty array, which may
            // be null.
            if (shape.wireBytes() > 0) std::memcpy(mine.data, wireOf(value, shape, owner), shape.wireBytes());
        }
    }
    // Sized before the call because the engine writes straight into the vector's storage.
    parts.resize(std::size_t(set->getNumLabs()));
    outcome = engine_->allGather(&mine, sizeof mine, parts.data(), set, owner);
}

// The verdict of the agreement, the same on every lab: a refusal, or
// whether the values take the raw path and travel inline already.
struct Verdict {
    // shape is filled in only when isRaw is set, and isInline implies isRaw.
    CollectiveAgreement agreement;
    bool isRaw = false;
    bool isInline = false;
    Shape shape;
};

// Works on the gathered parts, which are the same everywhere. All labs therefore reach the same
// verdict, and take the same path, without another message. It uses its own call only after the
// parts have been found to name the same one.
Verdict judge(const CollectiveCall& call, const std::vector<LabPart>& parts) {
    Verdict verdict;
    // The largest refusal wins, the highest lab among equals.
    for (std::size_t k = 0; k < parts.size(); ++k) {
        const CollectiveRefusal refusal = CollectiveRefusal(parts[k].refusal);
        // With labs 0 to 3 reporting None, 2, 2 and 1, the verdict is refusal 2 from lab 2: the
        // equal sign lets a later lab replace an earlier one.
        if (refusal != CollectiveRefusal::None && refusal >= verdict.agreement.refusal) {
            verdict.agreement.refusal = refusal;
            verdict.agreement.refusingLab = LabRank(k);
        }
    }
    if (verdict.agreement.refusal != CollectiveRefusal::None) return verdict;
    for (const LabPart& part : parts) {
        // Comes before the roots are compared and before call.kind is used, since the rest of the
        // judgement would differ between labs that made different calls.
        if (part.call != parts[0].call) {
            verdict.agreement.refusal = CollectiveRefusal::DifferentCalls;
            return verdict;
        }
    }
    for (const LabPart& part : parts) {
        // Checked for all kinds, so the labs must pass equal roots even in a collective that gives
        // its result to every lab.
        if (part.root != parts[0].root) {
            verdict.agreement.refusal = CollectiveRefusal::DifferentRoots;
            return verdict;
        }
    }
    const bool isReduction = call.kind == CollectiveKind::Reduce || call.kind == CollectiveKind::AllReduce;
    const LabPart* first = firstWithSay(parts);
    // Null when no lab had a say, and then nothing counts as raw. In a scatter the only part with
    // a say is the root's, so first is the root's description.
    bool isRaw = first != nullptr && first->isRaw;
    bool isInline = isRaw;
    bool isComplex = false;
    for (const LabPart& part : parts) {
        if (!part.hasSay) continue;
        // Reductions promote real to complex where another lab's is complex.
        isRaw = isRaw && part.isRaw && part.sameValueShape(*first, !isReduction);
        // One lab whose value is too large to travel inline is enough to send all of them to the
        // second step.
        isInline = isInline && part.inlineBytes >= 0;
        isComplex = isComplex || part.isComplex;
    }
    // The built-in operations work element by element, so values of different class or size cannot
    // be combined and there is no transfer path to fall back on. A user's function may accept
    // them, so it is let through.
    if (isReduction && call.op != ReduceOp::Function && !isRaw) {
        verdict.agreement.refusal = CollectiveRefusal::DifferentValues;
        return verdict;
    }
    verdict.isRaw = isRaw;
    verdict.isInline = isRaw && isInline && call.kind != CollectiveKind::Scatter;
    if (isRaw) {
        // Class and dimensions may come from any part, as they have been found equal. Complexity
        // may not: a real 1-by-2 double on lab 0 and a complex one on lab 1 give a complex shape
        // of 32 bytes.
        verdict.shape = first->shape();
        verdict.shape.isComplex = isComplex;
    }
    return verdict;
}

// Agrees first, then takes one of three ways: combine the inline values already received, exchange
// raw bytes through the engine, or use transfers. Each way leaves its result in out, which stays
// empty on labs that get none.
void DefaultLabCollectives::run(CommOutcome& outcome, const CollectiveCall& call, kyArray*& result,
                                CollectiveAgreement& agreement, LabCommunicatorsPtr set, std::uint64_t& bytes) {
    if (refusedToStart(outcome, set->getErrorChecking())) return;
    bytes = 0;
    agreement = CollectiveAgreement();
    CallOwner owner;

    // Logical sums and products are sums and products of doubles.
    OwnedKyArray converted;
    const kyArray* value = call.data;
    // The original array is left as it is, and converted owns the doubles until the call ends.
    // This has to precede agree, because the class the labs compare is the one after the
    // conversion.
    if (call.refusal == CollectiveRefusal::None && value != nullptr && call.op != ReduceOp::Function &&
        (call.kind == CollectiveKind::Reduce || call.kind == CollectiveKind::AllReduce) &&
        convertsToDouble(call.op, kyGetClassID(value))) {
        converted = asDoubles(value);
        value = converted.get();
    }

    std::vector<LabPart> parts;
    agree(outcome, call, value, set, parts, owner);
    if (!outcome.ok()) return;
    const Verdict verdict = judge(call, parts);
    agreement = verdict.agreement;
    // The outcome is ok at this point, as the exchange itself worked. Only agreement tells the
    // caller that the collective was refused.
    if (agreement.refusal != CollectiveRefusal::None) return;
    const bool isReduction = call.kind == CollectiveKind::Reduce || call.kind == CollectiveKind::AllReduce;
    const bool isRaw = verdict.isRaw;

    OwnedKyArray out;
    const Shape& shape = verdict.shape;
    if (verdict.isInline) {
        // Everything is here already.
        if (isReduction) {
            reduceInline(call, shape, parts, out, set);
        } else {
            gatherInline(call, shape, parts, out, set);
        }
        bytes = shape.wireBytes();
    } else if (isRaw && isReduction && call.op != ReduceOp::Function) {
        // A reduction with a user's function can have raw values too. The test of op sends it on
        // to the transfers, where the function gets whole arrays.
        reduceRaw(outcome, call, value, shape, out, set, owner, bytes);
    } else if (isRaw && call.kind == CollectiveKind::Scatter) {
        scatterRaw(outcome, call, shape, out, set, owner, bytes);
    } else if (isRaw && !isReduction) {
        gatherRaw(outcome, call, shape, out, set, owner, bytes);
    } else {
        const std::shared_ptr<LabCommunicators> view = std::make_shared<CollectiveView>(set);
        if (isReduction) {
            reduceTransfers(outcome, call, out, view, bytes);
        } else if (call.kind == CollectiveKind::Scatter) {
            scatterTransfers(outcome, call, out, view, bytes);
        } else {
            gatherTransfers(outcome, call, out, view, bytes);
        }
    }
    if (!outcome.ok()) return;
    if (!out) {
        // Labs other than the root: [] for a reduction, {} for a gather.
        const bool isGathering = call.kind == CollectiveKind::Gather;
        out = isGathering ? OwnedKyArray(kyCreateCellRow(0, nullptr)) : emptyResult();
    }
    // Given up to the caller only here. On all the earlier returns out frees whatever was built so
    // far.
    result = out.release();
}

// One lab's inline value in the agreed wire form: widened integers, or
// interleaved pairs (a real value of a lab among complex ones gains zero
// imaginary parts).
void toWire(const LabPart& part, const Shape& shape, const OpSpec& spec, unsigned char* wire) {
    // The first branch is for integers that the operation accumulates in a wider type. In the
    // second, the real values 5 and 7 become 5, 0, 7, 0. The last copies a value whose bytes are
    // already in the agreed form.
    const std::size_t width = shape.elementBytes;
    if (spec.isWide) {
        widenIntegers(shape.classId, part.data, shape.numel, wire);
    } else if (shape.isComplex && !part.isComplex) {
        for (std::size_t i = 0; i < shape.numel; ++i) {
            std::memcpy(wire + 2 * i * width, part.data + i * width, width);
            std::memset(wire + (2 * i + 1) * width, 0, width);
        }
    } else {
        std::memcpy(wire, part.data, shape.wireBytes());
    }
}

void DefaultLabCollectives::reduceInline(const CollectiveCall& call, const Shape& shape,
                                         const std::vector<LabPart>& parts, OwnedKyArray& result,
                                         const LabCommunicatorsPtr& set) {
    // Returning with an empty result is how a lab other than the root says it gets none. run turns
    // that into an empty matrix.
    if (call.kind == CollectiveKind::Reduce && set->getLabRank() != call.root) return;
    OpSpec spec;
    opSpecFor(call.op, shape.classId, shape.isComplex, spec);
    // acc and next hold wire elements, which for widened integers are larger than the array's own.
    // The copy back after each step has to cover that larger size.
    const std::size_t wireBytes = spec.isWide ? shape.numel * std::size_t(spec.elementBytes) : shape.wireBytes();
    // At most 64 elements of 16 bytes.
    unsigned char acc[kInlineBytes * 16];
    unsigned char next[kInlineBytes * 16];
    // Lab 0's value starts the chain, so no neutral element is needed and a single lab simply gets
    // its own value back.
    toWire(parts[0], shape, spec, acc);
    int count = int(wireBytes / std::size_t(spec.elementBytes));
    for (std::size_t k = 1; k < parts.size(); ++k) {
        // acc = acc op lab k's value, in lab order.
        toWire(parts[k], shape, spec, next);
        MPI_Datatype type = spec.mpiType;
        // The kernel writes to its second argument, so next receives acc op next and is then
        // copied back into acc. Swapping the two would put the later lab on the left and give up
        // the lab order.
        spec.kernel(acc, next, &count, &type);
        std::memcpy(acc, next, wireBytes);
    }
    void* target = nullptr;
    result = newArrayOf(shape, target);
    if (spec.isWide) {
        narrowIntegers(shape.classId, acc, shape.numel, kyGetData(result.get()));
    } else {
        fillFromWire(result.get(), shape, acc);
    }
}

void DefaultLabCollectives::gatherInline(const CollectiveCall& call, const Shape& shape,
                                         const std::vector<LabPart>& parts, OwnedKyArray& result,
                                         const LabCommunicatorsPtr& set) {
    if (call.kind == CollectiveKind::Gather && set->getLabRank() != call.root) return;
    // The arrays stay owned until all of them exist, so if creating a later one fails the earlier
    // ones are freed.
    std::vector<OwnedKyArray> elements;
    std::vector<kyArray*> raw;
    for (const LabPart& part : parts) {
        void* target = nullptr;
        elements.push_back(newArrayOf(shape, target));
        fillFromWire(elements.back().get(), shape, part.data);
    }
    for (OwnedKyArray& element : elements) raw.push_back(element.release());
    result.reset(kyCreateCellRow(kySize(parts.size()), raw.data()));
}

void DefaultLabCollectives::reduceRaw(CommOutcome& outcome, const CollectiveCall& call, const kyArray* value,
                                      const Shape& shape, OwnedKyArray& result, const LabCommunicatorsPtr& set,
                                      CallOwner& owner, std::uint64_t& bytes) {
    OpSpec spec;
    opSpecFor(call.op, shape.classId, shape.isComplex, spec);
    // Decides who has a recv. On the other labs recv stays null and result stays empty.
    const bool getsResult = call.kind == CollectiveKind::AllReduce || set->getLabRank() == call.root;

    // This lab's wire elements.
    const unsigned char* send = nullptr;
    std::size_t wireBytes = shape.wireBytes();
    if (spec.isWide) {
        wireBytes = shape.numel * std::size_t(spec.elementBytes);
        // Widening needs a copy even for a real array, since the wire elements are larger than the
        // ones it holds.
        unsigned char* wide = owner.temporary(wireBytes);
        widenIntegers(shape.classId, kyGetData(value), shape.numel, wide);
        send = wide;
    } else {
        send = wireOf(value, shape, owner);
        if (!shape.isComplex) owner.keep(value);
    }
    // Counted in wire elements, the unit the engines and the kernel expect, and not in bytes.
    const std::size_t count = wireBytes / std::size_t(spec.elementBytes);

    // Where the combination lands: the result's own block where it can.
    void* target = nullptr;
    unsigned char* recv = nullptr;
    if (getsResult) {
        result = newArrayOf(shape, target);
        owner.keep(result.get());
        // Widened elements do not fit the result's own block, and a complex array with separate
        // parts has no single block to offer. Both cases land in a temporary and are converted
        // below.
        recv = target != nullptr && !spec.isWide ? static_cast<unsigned char*>(target) : owner.temporary(wireBytes);
    }
    outcome = call.kind == CollectiveKind::AllReduce ? engine_->allReduce(send, recv, count, spec, set, owner)
                                                     : engine_->reduce(send, recv, count, spec, call.root, set, owner);
    if (!outcome.ok()) return;
    // The size of this lab's contribution once, not the sum of the messages a tree may have sent
    // for it.
    bytes = wireBytes;
    if (!getsResult) return;
    if (spec.isWide) {
        narrowIntegers(shape.classId, recv, shape.numel, kyGetData(result.get()));
    } else if (recv != target) {
        // Skipped when the engine has already written into the result's own block.
        fillFromWire(result.get(), shape, recv);
    }
}

void DefaultLabCollectives::gatherRaw(CommOutcome& outcome, const CollectiveCall& call, const Shape& shape,
                                      OwnedKyArray& result, const LabCommunicatorsPtr& set, CallOwner& owner,
                                      std::uint64_t& bytes) {
    const bool everyLab = call.kind == CollectiveKind::AllGather;
    const bool getsResult = everyLab || set->getLabRank() == call.root;
    const std::size_t each = shape.wireBytes();
    const int n = set->getNumLabs();
    // Takes call.data and not a converted value, because only reductions convert logicals.
    const unsigned char* send = wireOf(call.data, shape, owner);
    owner.keep(call.data);
    // One block for the row: with 4 labs of 800 bytes each it has 3200, and lab 2's value starts
    // at byte 1600. Labs without a result pass null, which the engines accept there.
    unsigned char* all = getsResult ? owner.temporary(each * std::size_t(n)) : nullptr;
    outcome = everyLab ? engine_->allGather(send, each, all, set, owner)
                       : engine_->gather(send, each, all, call.root, set, owner);
    if (!outcome.ok()) return;
    bytes = each;
    if (!getsResult) return;
    std::vector<OwnedKyArray> elements;
    std::vector<kyArray*> raw;
    for (int k = 0; k < n; ++k) {
        void* target = nullptr;
        elements.push_back(newArrayOf(shape, target));
        fillFromWire(elements.back().get(), shape, all + std::size_t(k) * each);
    }
    for (OwnedKyArray& element : elements) raw.push_back(element.release());
    result.reset(kyCreateCellRow(kySize(n), raw.data()));
}

void DefaultLabCollectives::scatterRaw(CommOutcome& outcome, const CollectiveCall& call, const Shape& shape,
                                       OwnedKyArray& result, const LabCommunicatorsPtr& set, CallOwner& owner,
                                       std::uint64_t& bytes) {
    const std::size_t each = shape.wireBytes();
    const int n = set->getNumLabs();
    const bool isRoot = set->getLabRank() == call.root;
    unsigned char* slices = nullptr;
    if (isRoot) {
        // The engines expect the slices one after another in a single block, but the cell's
        // elements are separate arrays, so the root copies them together first. The cell must hold
        // an element for each lab.
        slices = owner.temporary(each * std::size_t(n));
        for (int k = 0; k < n; ++k) {
            const kyArray* element = kyGetCell(call.data, kySize(k));
            // A separate owner for each element, so that the interleaved copy wireOf may make is
            // freed before the next one is made. With the call's owner they would pile up beside
            // slices until the end.
            CallOwner scratch;
            std::memcpy(slices + std::size_t(k) * each, wireOf(element, shape, scratch), each);
        }
    }
    void* target = nullptr;
    // Every lab gets a slice, the root included, so here all labs create a result.
    result = newArrayOf(shape, target);
    owner.keep(result.get());
    unsigned char* recv = target != nullptr ? static_cast<unsigned char*>(target) : owner.temporary(each);
    outcome = engine_->scatter(slices, each, recv, call.root, set, owner);
    if (!outcome.ok()) return;
    // Counts what leaves the root: with 4 labs and 800 bytes each that is 3 × 800 = 2400, since
    // its own slice stays. The other labs send nothing.
    bytes = isRoot ? each * std::size_t(n - 1) : 0;
    if (recv != target) fillFromWire(result.get(), shape, recv);
}

bool DefaultLabCollectives::sendValue(CommOutcome& outcome, const kyArray* value, LabRank destination,
                                      const LabCommunicatorsPtr& view, std::uint64_t& bytes) {
    // Counted apart and then added, because a lab in a tree may send several times during one
    // collective.
    std::uint64_t sent = 0;
    sender_->send(outcome, value, &destination, 1, kTransferTag, view, sent);
    bytes += sent;
    return outcome.ok();
}

bool DefaultLabCollectives::receiveValue(CommOutcome& outcome, OwnedKyArray& value, LabRank source,
                                         const LabCommunicatorsPtr& view) {
    kyArray* received = nullptr;
    int tag = kTransferTag;
    std::uint64_t ignored = 0;
    receiver_->receive(outcome, received, source, tag, view, ignored);
    // Taken over before the outcome is looked at, so an array that comes with a failed receive is
    // freed by its owner as well.
    value.reset(received);
    return outcome.ok();
}

// The same tree as broadcastFromZero, with whole arrays in place of bytes. A lab's value is
// replaced when its parent's arrives, and is then sent on to its children. Only this lab's own
// sends are added to bytes.
bool DefaultLabCollectives::broadcastValue(CommOutcome& outcome, OwnedKyArray& value, const LabCommunicatorsPtr& view,
                                           std::uint64_t& bytes) {
    const LabRank rank = view->getLabRank();
    const int n = view->getNumLabs();
    int mask = 1;
    for (; mask < n; mask <<= 1) {
        if ((rank & mask) != 0) {
            if (!receiveValue(outcome, value, rank - mask, view)) return false;
            break;
        }
    }
    for (mask >>= 1; mask > 0; mask >>= 1) {
        if (rank + mask < n && !sendValue(outcome, value.get(), rank + mask, view, bytes)) return false;
    }
    // Gives a definite success even to a lone lab, which makes no transfer that could have set the
    // outcome.
    outcome = CommOutcome{};
    return true;
}

// f(a, b) through the interpreter; the host's errors pass through.
OwnedKyArray callFunction(const kyArray* function, const kyArray* a, const kyArray* b) {
    // The host's call interface takes pointers to non-const arrays, which is all the casts are
    // for. The function comes first because feval expects it there.
    kyArray* inputs[3] = {const_cast<kyArray*>(function), const_cast<kyArray*>(a), const_cast<kyArray*>(b)};
    kyArray* outputs[1] = {nullptr};
    inCallFcn(1, outputs, 3, inputs, "feval");
    return OwnedKyArray(outputs[0]);
}

// A binomial tree toward rank 0 that keeps the labs' order: a lab combines
// its own part (the labs below) with its child's (the labs above) as
// f(own, child's). Then rank 0's result goes to the root, or to every lab.
void DefaultLabCollectives::reduceTransfers(CommOutcome& outcome, const CollectiveCall& call, OwnedKyArray& result,
                                            const LabCommunicatorsPtr& view, std::uint64_t& bytes) {
    // With 4 labs, lab 0 computes f(a0, a1), lab 2 computes f(a2, a3), and lab 0 then f(f(a0, a1),
    // f(a2, a3)). The order of the labs is kept but the grouping is not, so the function has to be
    // associative for a result that does not depend on the number of labs.
    const LabRank rank = view->getLabRank();
    const int n = view->getNumLabs();
    // A copy that shares the data, so that acc can be replaced and freed at each step without
    // touching the caller's array.
    OwnedKyArray acc(kyCreateSharedDataCopy(call.data));
    for (int mask = 1; mask < n; mask <<= 1) {
        if ((rank & mask) != 0) {
            if (!sendValue(outcome, acc.get(), rank - mask, view, bytes)) return;
            // The part has been handed on and is no longer needed. In an allreduce the broadcast
            // fills acc again with the final result.
            acc.reset();
            break;
        }
        if (rank + mask >= n) continue;
        OwnedKyArray child;
        if (!receiveValue(outcome, child, rank + mask, view)) return;
        // The lab's own part is the left argument, since the child's stands for the labs above it.
        // The old acc is freed only after the call has returned.
        acc = callFunction(call.function, acc.get(), child.get());
    }
    if (call.kind == CollectiveKind::AllReduce) {
        if (broadcastValue(outcome, acc, view, bytes)) result = std::move(acc);
        return;
    }
    // From here on a lab may have nothing left to send or receive, so the outcome is set to
    // success before the last transfer.
    outcome = CommOutcome{};
    if (call.root == 0) {
        if (rank == 0) result = std::move(acc);
    } else if (rank == 0) {
        // Rank 0 only passes the result on here. Its own result stays empty, and run gives it an
        // empty matrix.
        sendValue(outcome, acc.get(), call.root, view, bytes);
    } else if (rank == call.root) {
        receiveValue(outcome, result, 0, view);
    }
}

// Every lab's value to the root (to rank 0 and then to every lab for an
// allgather), in one transfer each.
void DefaultLabCollectives::gatherTransfers(CommOutcome& outcome, const CollectiveCall& call, OwnedKyArray& result,
                                            const LabCommunicatorsPtr& view, std::uint64_t& bytes) {
    const bool everyLab = call.kind == CollectiveKind::AllGather;
    // An allgather needs a fixed meeting point because broadcastValue always starts at rank 0.
    const LabRank root = everyLab ? 0 : call.root;
    const LabRank rank = view->getLabRank();
    const int n = view->getNumLabs();
    outcome = CommOutcome{};
    OwnedKyArray cell;
    if (rank != root) {
        if (!sendValue(outcome, call.data, root, view, bytes)) return;
    } else {
        // Owners from the start, so that if a receive fails part way the elements that did arrive
        // are freed on return.
        std::vector<OwnedKyArray> elements(static_cast<std::size_t>(n));
        for (LabRank k = 0; k < n; ++k) {
            if (k == rank) {
                // The cell needs an array of its own, as the caller keeps call.data. The copy
                // shares the data, so the elements are not duplicated.
                elements[std::size_t(k)].reset(kyCreateSharedDataCopy(call.data));
            } else if (!receiveValue(outcome, elements[std::size_t(k)], k, view)) {
                return;
            }
        }
        std::vector<kyArray*> raw;
        for (OwnedKyArray& element : elements) raw.push_back(element.release());
        cell.reset(kyCreateCellRow(kySize(n), raw.data()));
    }
    if (everyLab) {
        // The finished row travels as one array, so each lab on the tree receives all the elements
        // in a single transfer.
        if (!broadcastValue(outcome, cell, view, bytes)) return;
    }
    // Still empty on labs other than the root of a plain gather, which run answers with an empty
    // cell.
    result = std::move(cell);
}

void DefaultLabCollectives::scatterTransfers(CommOutcome& outcome, const CollectiveCall& call, OwnedKyArray& result,
                                             const LabCommunicatorsPtr& view, std::uint64_t& bytes) {
    // Direct transfers from the root, one per lab, so the elements may differ in class and size.
    const LabRank rank = view->getLabRank();
    outcome = CommOutcome{};
    if (rank != call.root) {
        receiveValue(outcome, result, call.root, view);
        return;
    }
    for (LabRank k = 0; k < view->getNumLabs(); ++k) {
        if (k != rank && !sendValue(outcome, kyGetCell(call.data, kySize(k)), k, view, bytes)) return;
    }
    // The element itself stays with the caller's cell, so the root returns a copy that shares its
    // data.
    result.reset(kyCreateSharedDataCopy(kyGetCell(call.data, kySize(rank))));
}

void DefaultLabCollectives::discardPending(LabCommunicatorsPtr set) {
    // Nothing to clean up without a set, and the view's methods would go through the null pointer.
    if (!set) return;
    // The view points the receiver at the collectives' communicators. Given the set itself, it
    // would throw away messages of the users.
    receiver_->discardPending(std::make_shared<CollectiveView>(set));
    discardWaitingMessages(set->getArrayCollectivePayloadComm());
    // The agreement step and the raw trees use this communicator, so a message left here could be
    // taken for part of the next collective, as they all carry the same tag.
    discardWaitingMessages(set->getArrayCollectiveComm());
}

}  // namespace

// Needs no messages and looks only at this lab's value. Whether the labs' values fit each other is
// left to judge.
bool collectiveCanCombine(ReduceOp op, const kyArray* data) {
    const Shape shape = shapeOf(data);
    if (!shape.isRaw) return false;
    // Asks about the class the reduction will really work on: the sum of a logical array is looked
    // up as a sum of doubles.
    const kyClassID classId = convertsToDouble(op, shape.classId) ? kyDOUBLE_CLASS : shape.classId;
    OpSpec spec;
    return opSpecFor(op, classId, shape.isComplex, spec);
}

// Created on the first call. C++ guarantees that a local static is initialised once even if
// threads arrive together. The object is not deleted, so it remains usable while the program shuts
// down.
LabCollectives* blockingCollectives() {
    static LabCollectives* collectives = [] {
        LabCommMethods* methods = blockingMethods();
        return new DefaultLabCollectives(new MpiRawEngine(), methods->getSender(), methods->getReceiver());
    }();
    return collectives;
}

// Differs from the blocking set in the engine and in whose sender and receiver carry the
// transfers. The agreement, the choice of path and the building of results are the same code.
LabCollectives* pollingCollectives() {
    static LabCollectives* collectives = [] {
        LabCommMethods* methods = pollingMethods();
        return new DefaultLabCollectives(new TreeRawEngine(pollingSend, pollingReceive), methods->getSender(),
                                         methods->getReceiver());
    }();
    return collectives;
}

// Asked anew on each call, so the choice follows the current setting. All labs of a set have to
// arrive at the same answer, because one lab's MPI collective is not matched by another's tree
// messages.
LabCollectives* currentCollectives() {
    return isDeadlockDetectionDisabled() ? blockingCollectives() : pollingCollectives();
}

}  // namespace QvMPI
}  // namespace Tavrix
