// The communicator registry: the process-wide parent communicator from which
// every lab communicator set is derived.
#ifndef QVMPI_COMMS_COMMUNICATORS_HPP
#define QVMPI_COMMS_COMMUNICATORS_HPP

#include <mpi.h>

#include <vector>

#include "gateway/base/comm_helpers.hpp"
#include "gateway/base/parallel_listener.hpp"

namespace Tavrix {
namespace QvMPI {

// Something that derives communicators from the registry's communicator.
class CommunicatorOwner {
public:
    virtual ~CommunicatorOwner() = default;
    // Drop every communicator derived from the registry's communicator.
    virtual void communicatorReleased() = 0;
    // Rebuild from comm, the communicator just given to the registry.
    virtual void communicatorChanged(MPI_Comm comm) = 0;
};

class Communicators {
public:
    virtual ~Communicators() = default;
    virtual void addOwner(CommunicatorOwner* owner) = 0;
    virtual void removeOwner(CommunicatorOwner* owner) = 0;
    virtual void setCommunicator(MPI_Comm comm) = 0;
    virtual void releaseCommunicator() = 0;
    virtual MPI_Comm getCommunicator() = 0;
};

class CommunicatorsImpl : public Communicators, public MpiParallelListener {
public:
    CommunicatorsImpl();
    ~CommunicatorsImpl() override;
    CommunicatorsImpl(const CommunicatorsImpl&) = delete;
    CommunicatorsImpl& operator=(const CommunicatorsImpl&) = delete;

    void addOwner(CommunicatorOwner* owner) override;
    void removeOwner(CommunicatorOwner* owner) override;
    void setCommunicator(MPI_Comm comm) override;
    void releaseCommunicator() override;
    MPI_Comm getCommunicator() override;

    void parallelSessionStarted() override;
    void parallelSessionEnded() override;

private:
    std::vector<CommunicatorOwner*> owners_;
    MPI_Comm communicator_;
};

// The process-wide registry, created on first use and never destroyed.
Communicators* getCommunicators();

// State of the port opened by the job-joining commands; a session end closes it.
constexpr int kPortNameLength = MPI_MAX_PORT_NAME;  // 256 in MPICH
char* portName();                                   // buffer of kPortNameLength characters
bool& portOpen();

}  // namespace QvMPI
}  // namespace Tavrix

#endif
