// Lab communicator sets: everything one group of labs needs to talk (five
// private duplicates of one communicator, this lab's rank, the number of labs,
// the group's error checker and its outstanding requests), and the
// process-wide registry of sets keyed by SetHandle.
//
// Three sets always exist while the library is initialised: WORLD (built on
// the communicator registry's communicator), SELF (on MPI_COMM_SELF) and NULL
// (on MPI_COMM_NULL). Every lab function works on the current default set,
// taken through getCurrentLabCommunicators() and held by shared pointer for
// the length of the call.
#ifndef QVMPI_COMMS_LAB_COMMUNICATORS_HPP
#define QVMPI_COMMS_LAB_COMMUNICATORS_HPP

#include <mpi.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "checking/checking.hpp"
#include "common/types.hpp"
#include "qvmpi/export.hpp"

namespace Tavrix {
namespace QvMPI {

// One nonblocking collective started on a set's collective communicator:
// what a lab that has not started it needs to start its counterpart.
struct CollectiveStep {
    std::int32_t isAllReduce;  // 1: an all-reduce with MPI_BOR; 0: a broadcast
    std::int32_t count;
    MPI_Datatype datatype;
    std::int32_t root;  // of a broadcast
};

class LabCommunicators {
public:
    virtual ~LabCommunicators() = default;

    // Header and control messages, broadcast headers, the methods' own
    // barriers; rank, size, split and selectLabs are computed on it.
    virtual MPI_Comm getHeaderComm() const = 0;
    // Data (payload) messages.
    virtual MPI_Comm getPayloadComm() const = 0;
    // Barriers, and the barrier of release().
    virtual MPI_Comm getBarrierComm() const = 0;
    // Handed to other host modules by getWorldComm().
    virtual MPI_Comm getExportComm() const = 0;
    // The polling method set's nonblocking collectives (a broadcast's root
    // agreement, header and data messages), which every lab starts in the
    // same order.
    virtual MPI_Comm getCollectiveComm() const = 0;
    // A nonblocking collective started on the collective communicator was
    // left pending (MPI cannot cancel one). Until renewed, the communicator
    // may be out of step with the other labs', whose next collective would
    // match the one left pending here.
    virtual void markCollectiveCommBroken() = 0;
    virtual bool isCollectiveCommBroken() const = 0;
    // Every collective started on the collective communicator is recorded:
    // how many since the communicator was made, and the last
    // kCollectiveStepsKept of them, by number (0 for the first).
    static constexpr std::uint64_t kCollectiveStepsKept = 64;
    virtual void recordCollective(const CollectiveStep& step) = 0;
    virtual std::uint64_t getCollectivesStarted() const = 0;
    // False when that step is no longer (or not yet) kept.
    virtual bool getCollectiveStep(std::uint64_t number, CollectiveStep& step) const = 0;
    // Collective over the set: replaces the collective communicator by a
    // fresh duplicate, clears the mark and the record. The old one is freed, which MPI
    // completes once the collectives left on it have (possibly never).
    virtual void renewCollectiveComm() = 0;
    // The array collectives' own traffic (labReduce, labGather, ...), so that
    // user messages and collectives never meet: MPI's collectives, the raw
    // tree messages of the polling set and the agreement step on the first;
    // the headers and data messages of the tree of transfers on the other two.
    virtual MPI_Comm getArrayCollectiveComm() const = 0;
    virtual MPI_Comm getArrayCollectiveHeaderComm() const = 0;
    virtual MPI_Comm getArrayCollectivePayloadComm() const = 0;
    // This lab's rank in the set; kNoLab (-1) for a set without communicator
    // or after release().
    virtual LabRank getLabRank() const = 0;
    // Number of labs in the set; 0 without communicator or after release().
    virtual int getNumLabs() const = 0;

    // Registers a non-blocking request started on this set; the request
    // variable must stay at its address until removeRequest. keepAlive (may
    // be empty) owns the request's buffers: should release() have to abandon
    // the request, keepAlive is kept with it until MPI completes it.
    virtual void addRequest(MPI_Request* request, std::shared_ptr<const void> keepAlive = {}) = 0;
    // Unregisters the request; returns the number removed (0 or 1).
    virtual int removeRequest(MPI_Request* request) = 0;

    // The set's error checker; null for a set without communicator or after
    // release().
    virtual ErrorChecking* getErrorChecking() const = 0;

    // Collective over the set: cancels every registered request (a request
    // that does not complete within a second of its cancel is handed to the
    // process-wide AbandonedRequests and its variable set to
    // MPI_REQUEST_NULL), runs a barrier, disconnects the communicators
    // (frees a collective communicator marked broken)
    // and deletes the error checker. Afterwards the communicators are
    // MPI_COMM_NULL, the rank -1 and the number of labs 0.
    virtual void release() = 0;
    // True from construction until release().
    virtual bool isLive() const = 0;
};

typedef std::shared_ptr<LabCommunicators> LabCommunicatorsPtr;

// The registry of lab communicator sets.
class LabCommunicatorSet {
public:
    virtual ~LabCommunicatorSet() = default;

    // The set named handle. For a handle not in the registry (callers test
    // isValidHandle first) the NULL set is returned.
    virtual LabCommunicatorsPtr getSet(const SetHandle& handle) = 0;
    virtual bool isValidHandle(const SetHandle& handle) = 0;
    // A new set of the listed labs of base (0-based ranks in base). Raises
    // "kelmor:comms:duplicateIndices" or "kelmor:comms:badIndex" for bad
    // lists. Returns kNullSet, without any MPI call, on a lab not listed.
    // Collective over the listed labs.
    virtual void selectLabs(const SetHandle& base, std::vector<LabRank> ranks, SetHandle& result) = 0;
    // Splits base as MPI_Comm_split does (collective over base); a negative
    // color leaves this lab out and gives kNullSet.
    virtual void split(const SetHandle& base, int color, int key, SetHandle& result) = 0;
    // Erases and releases a set (collective over it). Refuses the current
    // default set and the WORLD, SELF and NULL sets with
    // "kelmor:comms:badDeletion".
    virtual void deleteSet(const SetHandle& handle) = 0;
    // The current default set.
    virtual LabCommunicatorsPtr getCurrent() = 0;

    // The handle of the current default set.
    virtual SetHandle getCurrentHandle() = 0;
    // Makes the set named handle the current default (the "select" action of
    // mpiCommManip, which checks the handle first). An unknown handle leaves
    // everything unchanged.
    virtual void setCurrent(const SetHandle& handle) = 0;
    // Every handle in the registry, ascending.
    virtual std::vector<SetHandle> getHandles() = 0;
};

// The process-wide registry, created on first use and never destroyed. Its
// creation makes no MPI call, so it may happen at library load, before MPI
// is initialised; it registers itself as an owner of the communicator
// registry (getCommunicators()).
LabCommunicatorSet* getLabCommunicatorSet();

// getCurrent() of the registry (creating the registry on first use).
LabCommunicatorsPtr getCurrentLabCommunicators();

// The next set handle (1, 2, 3, ... for the life of the process; never
// reused). Thread-safe.
SetHandle nextSetHandle();

// Lab queries registered with the host: the number of labs of the current
// set, and this lab's index in it (rank + 1; -1 and -2 returned unchanged).
int numlabs();
int labindex();

// Number of labs in the WORLD set (0 when it has no communicator or does
// not exist); registered with the host profiler.
int getWorldNumLabs();

}  // namespace QvMPI
}  // namespace Tavrix

// getExportComm() of the current set, exported unmangled for other host
// modules (declared for them in include/qvmpi/gateway.hpp).
extern "C" QVMPI_EXPORT int getWorldComm(void);

#endif
