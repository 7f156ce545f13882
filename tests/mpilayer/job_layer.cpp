// A test MPI layer that emulates separately started jobs inside one mpiexec
// run, so that joining jobs through ports can run for real on an MPICH that
// cannot open ports (Debian's UCX build).
//
// QVMPI_TEST_JOBS="n1,n2,..." partitions the world ranks, in order, into jobs
// of n1, n2, ... ranks (ranks beyond the sum form one further job; without
// the variable all ranks are one job). Each job's MPI_COMM_WORLD is its own
// sub-communicator: every communicator argument equal to MPI_COMM_WORLD is
// replaced by it before the call is forwarded to MPICH. Ports are emulated
// over the real world communicator:
//   - MPI_Open_port names the port after the opening rank's world rank
//     ("qvjob-port:<world rank>:<serial>"); MPI_Close_port accepts such names;
//   - MPI_Comm_connect's root sends the port name to that world rank; the
//     accept root receives the first request from any rank; both groups then
//     build the intercommunicator with MPI_Intercomm_create over the real
//     world, so merging and disconnecting are MPICH's own.
// Functions for the tests (found with dlsym) give the job index, share a text
// from world rank 0 with everyone (standing in for the way real jobs pass
// port names to each other) and list the order in which connections were
// accepted.
#include <mpi.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

// Tags on the layer's private duplicate of the real world.
constexpr int kConnectTag = 7001;
constexpr int kBridgeTag = 7002;

struct JobState {
    void* mpich = nullptr;
    MPI_Comm layerComm = MPI_COMM_NULL;  // duplicate of the real world
    MPI_Comm jobComm = MPI_COMM_NULL;    // this job's world
    int worldRank = 0;
    int jobIndex = 0;
    int portsOpened = 0;
    std::vector<int> acceptedLeaders;  // world ranks of connected roots, in order
};

JobState& state() {
    static JobState* s = [] {
        auto* created = new JobState();
        const char* library = std::getenv("QVMPI_TEST_LAYER_TARGET");
        created->mpich = dlopen(library ? library : "libmpich.so.12", RTLD_NOW | RTLD_LOCAL);
        if (!created->mpich) {
            std::fprintf(stderr, "job layer: %s\n", dlerror());
            std::abort();
        }
        return created;
    }();
    return *s;
}

void* mpichSymbol(const char* name) {
    void* address = dlsym(state().mpich, name);
    if (!address) {
        std::fprintf(stderr, "job layer: MPICH lacks %s\n", name);
        std::abort();
    }
    return address;
}

// MPICH's own function, bypassing every MPI_* definition of this process.
#define REAL(name) (reinterpret_cast<decltype(&::name)>(mpichSymbol(#name)))

int jobOfRank(int worldRank) {
    const char* spec = std::getenv("QVMPI_TEST_JOBS");
    if (spec == nullptr) return 0;
    int job = 0;
    int first = 0;
    for (const char* p = spec; *p != '\0';) {
        char* end = nullptr;
        const long size = std::strtol(p, &end, 10);
        if (end == p || size <= 0) {
            std::fprintf(stderr, "job layer: bad QVMPI_TEST_JOBS '%s'\n", spec);
            std::abort();
        }
        if (worldRank < first + size) return job;
        first += static_cast<int>(size);
        ++job;
        p = (*end == ',') ? end + 1 : end;
    }
    return job;
}

void setUpJobs() {
    JobState& s = state();
    REAL(MPI_Comm_rank)(MPI_COMM_WORLD, &s.worldRank);
    REAL(MPI_Comm_dup)(MPI_COMM_WORLD, &s.layerComm);
    s.jobIndex = jobOfRank(s.worldRank);
    REAL(MPI_Comm_split)(MPI_COMM_WORLD, s.jobIndex, s.worldRank, &s.jobComm);
}

MPI_Comm translate(MPI_Comm comm) {
    const JobState& s = state();
    return (comm == MPI_COMM_WORLD && s.jobComm != MPI_COMM_NULL) ? s.jobComm : comm;
}

// Bit i set when parameter i of the declaration text is an MPI_Comm passed by value.
unsigned communicatorParameters(const char* params) {
    std::string text(params);
    if (text.size() >= 2) text = text.substr(1, text.size() - 2);  // drop the parentheses
    unsigned mask = 0;
    std::size_t start = 0;
    for (unsigned index = 0; start <= text.size(); ++index) {
        std::size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        std::string param = text.substr(start, end - start);
        param.erase(0, param.find_first_not_of(' '));
        if (param.rfind("MPI_Comm ", 0) == 0 && param.find('*') == std::string::npos &&
            param.find('[') == std::string::npos)
            mask |= 1u << index;
        start = end + 1;
    }
    return mask;
}

// Calls function with each communicator parameter (by the mask) translated.
template <class Function>
struct Translating {
    Function function;
    unsigned mask;

    template <class... Args>
    auto operator()(Args... args) const {
        return call(std::index_sequence_for<Args...>{}, args...);
    }

private:
    template <std::size_t... Index, class... Args>
    auto call(std::index_sequence<Index...>, Args... args) const {
        return function(pick<Index>(args)...);
    }
    template <std::size_t Index, class T>
    T pick(T value) const {
        if constexpr (std::is_same<T, MPI_Comm>::value) {
            if (mask & (1u << Index)) return translate(value);
        }
        return value;
    }
};

template <class Function>
Translating<Function> translating(Function function, unsigned mask) {
    return Translating<Function>{function, mask};
}

// The world rank a port name names, or -1.
int portOwner(const char* portName) {
    int owner = -1;
    int serial = 0;
    if (portName == nullptr || std::sscanf(portName, "qvjob-port:%d:%d", &owner, &serial) != 2) return -1;
    return owner;
}

int rankIn(MPI_Comm comm) {
    int rank = -1;
    REAL(MPI_Comm_rank)(comm, &rank);
    return rank;
}

}  // namespace

// The emulated functions are defined by hand below; the generated forwarding
// definitions for them get other names.
#define MPI_Init qvJobLayerForwarded_MPI_Init
#define MPI_Init_thread qvJobLayerForwarded_MPI_Init_thread
#define MPI_Open_port qvJobLayerForwarded_MPI_Open_port
#define MPI_Close_port qvJobLayerForwarded_MPI_Close_port
#define MPI_Comm_accept qvJobLayerForwarded_MPI_Comm_accept
#define MPI_Comm_connect qvJobLayerForwarded_MPI_Comm_connect

#define QV_MPI_FUNCTION(ret, name, params, args)                                        \
    extern "C" __attribute__((visibility("default"))) ret name params {                 \
        static auto* forward = reinterpret_cast<decltype(&::name)>(mpichSymbol(#name)); \
        static const unsigned mask = communicatorParameters(#params);                   \
        return translating(forward, mask) args;                                         \
    }
#include "gateway/binding/mpi_functions.def"
#undef QV_MPI_FUNCTION

#undef MPI_Init
#undef MPI_Init_thread
#undef MPI_Open_port
#undef MPI_Close_port
#undef MPI_Comm_accept
#undef MPI_Comm_connect

extern "C" __attribute__((visibility("default"))) int MPI_Init(int* argc, char*** argv) {
    const int code = REAL(MPI_Init)(argc, argv);
    if (code == MPI_SUCCESS) setUpJobs();
    return code;
}

extern "C" __attribute__((visibility("default"))) int MPI_Init_thread(int* argc, char*** argv, int required,
                                                                      int* provided) {
    const int code = REAL(MPI_Init_thread)(argc, argv, required, provided);
    if (code == MPI_SUCCESS) setUpJobs();
    return code;
}

extern "C" __attribute__((visibility("default"))) int MPI_Open_port(MPI_Info, char* portName) {
    JobState& s = state();
    std::snprintf(portName, MPI_MAX_PORT_NAME, "qvjob-port:%d:%d", s.worldRank, ++s.portsOpened);
    return MPI_SUCCESS;
}

extern "C" __attribute__((visibility("default"))) int MPI_Close_port(const char* portName) {
    return portOwner(portName) == state().worldRank ? MPI_SUCCESS : MPI_ERR_PORT;
}

extern "C" __attribute__((visibility("default"))) int MPI_Comm_accept(const char* portName, MPI_Info, int root,
                                                                      MPI_Comm comm, MPI_Comm* newcomm) {
    JobState& s = state();
    comm = translate(comm);
    int clientLeader = -1;
    if (rankIn(comm) == root) {
        if (portOwner(portName) != s.worldRank) return MPI_ERR_PORT;
        char requested[MPI_MAX_PORT_NAME] = {};
        MPI_Status status;
        const int code =
            REAL(MPI_Recv)(requested, MPI_MAX_PORT_NAME, MPI_CHAR, MPI_ANY_SOURCE, kConnectTag, s.layerComm, &status);
        if (code != MPI_SUCCESS) return code;
        clientLeader = status.MPI_SOURCE;
        s.acceptedLeaders.push_back(clientLeader);
    }
    const int code = REAL(MPI_Bcast)(&clientLeader, 1, MPI_INT, root, comm);
    if (code != MPI_SUCCESS) return code;
    return REAL(MPI_Intercomm_create)(comm, root, s.layerComm, clientLeader, kBridgeTag, newcomm);
}

extern "C" __attribute__((visibility("default"))) int MPI_Comm_connect(const char* portName, MPI_Info, int root,
                                                                       MPI_Comm comm, MPI_Comm* newcomm) {
    JobState& s = state();
    comm = translate(comm);
    int serverLeader = -1;
    if (rankIn(comm) == root) {
        serverLeader = portOwner(portName);
        if (serverLeader < 0) return MPI_ERR_PORT;
        char request[MPI_MAX_PORT_NAME] = {};
        std::snprintf(request, sizeof request, "%s", portName);
        const int code = REAL(MPI_Send)(request, MPI_MAX_PORT_NAME, MPI_CHAR, serverLeader, kConnectTag, s.layerComm);
        if (code != MPI_SUCCESS) return code;
    }
    const int code = REAL(MPI_Bcast)(&serverLeader, 1, MPI_INT, root, comm);
    if (code != MPI_SUCCESS) return code;
    return REAL(MPI_Intercomm_create)(comm, root, s.layerComm, serverLeader, kBridgeTag, newcomm);
}

// --- queries of the tests --------------------------------------------------------

// 0-based index of this rank's job.
extern "C" __attribute__((visibility("default"))) int qvJobLayerJobIndex() { return state().jobIndex; }

// Collective over every rank of the run: text (capacity bytes) on world rank
// 0 is copied to every rank.
extern "C" __attribute__((visibility("default"))) void qvJobLayerShare(char* text, int capacity) {
    REAL(MPI_Bcast)(text, capacity, MPI_CHAR, 0, state().layerComm);
}

// World ranks of the connecting roots this rank accepted, in order; returns
// how many there were (at most max are written).
extern "C" __attribute__((visibility("default"))) int qvJobLayerAcceptedLeaders(int* leaders, int max) {
    const std::vector<int>& accepted = state().acceptedLeaders;
    for (int i = 0; i < max && i < static_cast<int>(accepted.size()); ++i) leaders[i] = accepted[i];
    return static_cast<int>(accepted.size());
}

// The world rank of this rank in the whole run.
extern "C" __attribute__((visibility("default"))) int qvJobLayerWorldRank() { return state().worldRank; }
