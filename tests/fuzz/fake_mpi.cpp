// A tiny in-memory MPI for the detection-message fuzzer: one lab of a world of
// any size, whose communicators are queues of messages the fuzzer delivers.
// The gateway binds it like any implementation (only the functions below are
// bound; the rest stay unbound and fail with MPI_ERR_OTHER).
//
// Sends to the lab itself are queued like deliveries; sends to other labs
// are dropped. A send or receive naming a rank outside the communicator, or a
// blocking receive that nothing could ever match (it would hang for ever),
// is counted as a violation for the fuzzer to report.
#include <mpi.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <vector>

#define FAKE_API extern "C" __attribute__((visibility("default")))

namespace {

struct Queued {
    int source;
    int tag;
    std::vector<int> words;
};

struct FakeWorld {
    int size = 2;
    int rank = 0;
    int nextHandle = 1;
    std::map<MPI_Comm, std::deque<Queued>> queues;
    long violations = 0;
};

FakeWorld& world() {
    static FakeWorld* instance = new FakeWorld();
    return *instance;
}

std::deque<Queued>* queueOf(MPI_Comm comm) {
    auto found = world().queues.find(comm);
    return found == world().queues.end() ? nullptr : &found->second;
}

bool matches(const Queued& message, int source, int tag) {
    return (source == MPI_ANY_SOURCE || source == message.source) && (tag == MPI_ANY_TAG || tag == message.tag);
}

void violation(const char* what, int value) {
    std::fprintf(stderr, "fake MPI: %s (%d)\n", what, value);
    ++world().violations;
}

void fillStatus(MPI_Status* status, const Queued& message) {
    if (status == MPI_STATUS_IGNORE) return;
    status->MPI_SOURCE = message.source;
    status->MPI_TAG = message.tag;
    status->MPI_ERROR = 0;
    status->count_lo = int(message.words.size() * sizeof(int));
    status->count_hi_and_cancelled = 0;
}

}  // namespace

// --- control, for the fuzzer -----------------------------------------------------------

// Forgets every communicator but MPI_COMM_WORLD and every message; the world
// now has size labs and this lab is rank.
FAKE_API void qvFakeMpiReset(int size, int rank) {
    FakeWorld& w = world();
    w.size = size;
    w.rank = rank;
    w.queues.clear();
    w.queues[MPI_COMM_WORLD];
    w.violations = 0;
}

// Queues a message of count ints from source with tag on comm.
FAKE_API void qvFakeMpiDeliver(MPI_Comm comm, int source, int tag, const int* words, int count) {
    if (std::deque<Queued>* queue = queueOf(comm))
        queue->push_back(Queued{source, tag, std::vector<int>(words, words + count)});
}

FAKE_API long qvFakeMpiViolations() { return world().violations; }

// Communicators still open besides MPI_COMM_WORLD.
FAKE_API int qvFakeMpiOpenCommunicators() { return int(world().queues.size()) - 1; }

// --- the MPI functions ---------------------------------------------------------------

FAKE_API int MPI_Comm_size(MPI_Comm comm, int* size) {
    if (!queueOf(comm)) return MPI_ERR_COMM;
    *size = world().size;
    return MPI_SUCCESS;
}

FAKE_API int MPI_Comm_rank(MPI_Comm comm, int* rank) {
    if (!queueOf(comm)) return MPI_ERR_COMM;
    *rank = world().rank;
    return MPI_SUCCESS;
}

FAKE_API int MPI_Comm_dup(MPI_Comm comm, MPI_Comm* newcomm) {
    if (!queueOf(comm)) return MPI_ERR_COMM;
    // Handles of MPICH's shape for intracommunicators, never a special one.
    *newcomm = MPI_Comm(0x84000000 + world().nextHandle++);
    world().queues[*newcomm];
    return MPI_SUCCESS;
}

FAKE_API int MPI_Errhandler_set(MPI_Comm comm, MPI_Errhandler) { return queueOf(comm) ? MPI_SUCCESS : MPI_ERR_COMM; }

FAKE_API int MPI_Comm_set_errhandler(MPI_Comm comm, MPI_Errhandler) {
    return queueOf(comm) ? MPI_SUCCESS : MPI_ERR_COMM;
}

FAKE_API int MPI_Comm_disconnect(MPI_Comm* comm) {
    if (*comm == MPI_COMM_WORLD || !queueOf(*comm)) return MPI_ERR_COMM;
    world().queues.erase(*comm);
    *comm = MPI_COMM_NULL;
    return MPI_SUCCESS;
}

FAKE_API int MPI_Comm_free(MPI_Comm* comm) { return MPI_Comm_disconnect(comm); }

FAKE_API int MPI_Iprobe(int source, int tag, MPI_Comm comm, int* flag, MPI_Status* status) {
    std::deque<Queued>* queue = queueOf(comm);
    if (!queue) return MPI_ERR_COMM;
    if (source != MPI_ANY_SOURCE && (source < 0 || source >= world().size)) {
        violation("probe of a rank outside the communicator", source);
        return MPI_ERR_RANK;
    }
    *flag = 0;
    for (const Queued& message : *queue) {
        if (matches(message, source, tag)) {
            *flag = 1;
            fillStatus(status, message);
            break;
        }
    }
    return MPI_SUCCESS;
}

FAKE_API int MPI_Recv(void* buf, int count, MPI_Datatype datatype, int source, int tag, MPI_Comm comm,
                      MPI_Status* status) {
    std::deque<Queued>* queue = queueOf(comm);
    if (!queue) return MPI_ERR_COMM;
    if (datatype != MPI_INT) return MPI_ERR_TYPE;
    if (source != MPI_ANY_SOURCE && (source < 0 || source >= world().size)) {
        violation("receive from a rank outside the communicator", source);
        return MPI_ERR_RANK;
    }
    auto found = std::find_if(queue->begin(), queue->end(),
                              [&](const Queued& message) { return matches(message, source, tag); });
    if (found == queue->end()) {
        violation("blocking receive that nothing matches", source);
        return MPI_ERR_OTHER;
    }
    Queued message = *found;
    queue->erase(found);
    fillStatus(status, message);
    const int arrived = int(message.words.size());
    if (std::min(arrived, count) > 0)
        std::memcpy(buf, message.words.data(), sizeof(int) * std::size_t(std::min(arrived, count)));
    // As MPICH: a message longer than the buffer is an error, the buffer full.
    return arrived > count ? MPI_ERR_TRUNCATE : MPI_SUCCESS;
}

FAKE_API int MPI_Send(const void* buf, int count, MPI_Datatype datatype, int dest, int tag, MPI_Comm comm) {
    std::deque<Queued>* queue = queueOf(comm);
    if (!queue) return MPI_ERR_COMM;
    if (datatype != MPI_INT || count < 0) return MPI_ERR_TYPE;
    if (dest < 0 || dest >= world().size) {
        violation("send to a rank outside the communicator", dest);
        return MPI_ERR_RANK;
    }
    if (dest == world().rank) {
        const int* words = static_cast<const int*>(buf);
        queue->push_back(Queued{world().rank, tag, std::vector<int>(words, words + count)});
    }
    return MPI_SUCCESS;
}

FAKE_API int MPI_Barrier(MPI_Comm comm) { return queueOf(comm) ? MPI_SUCCESS : MPI_ERR_COMM; }

FAKE_API int MPI_Bcast(void*, int, MPI_Datatype, int root, MPI_Comm comm) {
    if (!queueOf(comm)) return MPI_ERR_COMM;
    return root >= 0 && root < world().size ? MPI_SUCCESS : MPI_ERR_ROOT;
}

FAKE_API int MPI_Error_string(int errorcode, char* string, int* resultlen) {
    *resultlen = std::snprintf(string, MPI_MAX_ERROR_STRING, "fake MPI error %d", errorcode);
    return MPI_SUCCESS;
}
