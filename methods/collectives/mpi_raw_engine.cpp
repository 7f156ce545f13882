// The blocking set's raw engine: MPI's own collectives, in chunks of at most
// a gibibyte.
#include "methods/collectives/raw_engine.hpp"

namespace Tavrix {
namespace QvMPI {
namespace collectives {

namespace {

// A user operation (and, where the wire element is no MPI type, a datatype)
// for the length of one call.
class MpiOperation {
public:
    explicit MpiOperation(const OpSpec& spec) : type_(spec.mpiType), op_(spec.mpiOp) {
        if (op_ == MPI_OP_NULL) {
            code_ = MPI_Op_create(spec.kernel, 1, &op_);
            if (code_ != 0) op_ = MPI_OP_NULL;
        }
        if (code_ == 0 && type_ == MPI_DATATYPE_NULL) {
            code_ = MPI_Type_contiguous(spec.elementBytes, MPI_BYTE, &type_);
            if (code_ == 0) code_ = MPI_Type_commit(&type_);
            ownsType_ = true;
        }
        ownsOp_ = spec.mpiOp == MPI_OP_NULL;
    }
    ~MpiOperation() {
        if (ownsOp_ && op_ != MPI_OP_NULL) MPI_Op_free(&op_);
        if (ownsType_ && type_ != MPI_DATATYPE_NULL) MPI_Type_free(&type_);
    }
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

// The blocking set: MPI's own collectives.
class MpiRawEngine : public RawEngine {
public:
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
        const int count = int(bytes);
        return CommOutcome{
            MPI_Gather(send, count, MPI_BYTE, recv, count, MPI_BYTE, root, set->getArrayCollectiveComm()), None};
    }
    CommOutcome allGather(const void* send, std::size_t bytes, void* recv, const LabCommunicatorsPtr& set,
                          CallOwner&) override {
        if (bytes == 0) return CommOutcome{};
        const int count = int(bytes);
        return CommOutcome{MPI_Allgather(send, count, MPI_BYTE, recv, count, MPI_BYTE, set->getArrayCollectiveComm()),
                           None};
    }
    CommOutcome scatter(const void* send, std::size_t bytes, void* recv, LabRank root, const LabCommunicatorsPtr& set,
                        CallOwner&) override {
        if (bytes == 0) return CommOutcome{};
        const int count = int(bytes);
        return CommOutcome{
            MPI_Scatter(send, count, MPI_BYTE, recv, count, MPI_BYTE, root, set->getArrayCollectiveComm()), None};
    }

private:
    // root kAnyLab: every lab gets the result.
    static CommOutcome reduceChunks(const void* send, void* recv, std::size_t count, const OpSpec& spec, LabRank root,
                                    const LabCommunicatorsPtr& set) {
        if (count == 0) return CommOutcome{};
        const MpiOperation operation(spec);
        if (operation.code() != 0) return CommOutcome{operation.code(), None};
        const bool isRoot = root == kAnyLab || root == set->getLabRank();
        const std::size_t step = chunkElements(spec);
        const std::size_t width = std::size_t(spec.elementBytes);
        std::size_t done = 0;
        do {
            const std::size_t n = count - done < step ? count - done : step;
            const unsigned char* from = static_cast<const unsigned char*>(send) + done * width;
            unsigned char* to = isRoot ? static_cast<unsigned char*>(recv) + done * width : nullptr;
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

}  // namespace

std::unique_ptr<RawEngine> makeMpiRawEngine() { return std::unique_ptr<RawEngine>(new MpiRawEngine()); }

}  // namespace collectives
}  // namespace QvMPI
}  // namespace Tavrix
