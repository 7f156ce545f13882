// A single-process MPI for the Windows tests: a DLL that the gateway loads as
// its MPI implementation where no Windows MPI can be installed. It defines
// every function of the gateway's binding table under its own name; the ones
// the gateway calls behave as MPI does in a world of one rank:
//
//   - communicators, groups and requests are handles that are created, checked
//     and freed (a freed or unknown handle gives MPI_ERR_COMM);
//   - a send to rank 0 is copied into a queue of its communicator at once, so
//     a send never waits; receives, probes and tests match the oldest message
//     of the communicator by source (0 or any) and tag (or any);
//   - a receive that nothing in the queue can ever satisfy fails with an
//     error instead of waiting forever (there is no one else to send);
//   - collectives are the identity, and a reduction a copy.
//
// Every other function returns MPI_ERR_OTHER. In probe mode every function
// only records its name and returns success without touching its arguments,
// so a test can see which function each of the gateway's exports reaches.
#include <windows.h>

#include <mpi.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

// Exported by the linker, which exports every function of the DLL (see
// tests/windows/CMakeLists.txt), so that a copy can leave one out.
#define QV_STANDIN_API extern "C"

namespace {

enum class Fn {
#define QV_MPI_FUNCTION(ret, name, params, args) name,
#include "gateway/binding/mpi_functions.def"
#undef QV_MPI_FUNCTION
};

struct Message {
    MPI_Comm comm;
    int tag;
    std::vector<char> bytes;
};

struct Receive {
    void* buffer;
    int capacityBytes;
    int source;
    int tag;
    MPI_Comm comm;
    bool isComplete;
    bool isCancelled;
    MPI_Status status;
};

constexpr int kTagUpperBound = 1048575;
constexpr MPI_Comm kFirstComm = 0x84000000;
constexpr MPI_Group kFirstGroup = 0x88000000;
constexpr MPI_Request kFirstRequest = static_cast<MPI_Request>(0xac000000);
constexpr MPI_Group kWorldGroup = 0x48000000;

struct World {
    bool isInitialized = false;
    bool isFinalized = false;
    std::set<MPI_Comm> comms{MPI_COMM_WORLD, MPI_COMM_SELF};
    std::set<MPI_Group> groups;
    std::map<MPI_Request, Receive> receives;  // pending or complete, not yet waited for
    std::set<MPI_Request> completedSends;     // and completed collectives
    std::deque<Message> queue;
    int nextHandle = 0;
    bool isProbing = false;
    std::string probed;
    std::map<std::string, int> callCounts;
};

World& world() {
    static World w;
    return w;
}

bool isComm(MPI_Comm comm) { return world().comms.count(comm) != 0; }
bool isGroup(MPI_Group group) { return group == kWorldGroup || world().groups.count(group) != 0; }

MPI_Comm newComm() {
    MPI_Comm comm = kFirstComm + world().nextHandle++;
    world().comms.insert(comm);
    return comm;
}

// Bytes per element of a built-in datatype (bits 8 to 15 of its handle); 0
// for anything else.
int elementBytes(MPI_Datatype type) {
    if ((static_cast<unsigned>(type) >> 26) != 0x13) return 0;  // built-in datatype
    return (type >> 8) & 0xff;
}

bool matches(const Message& m, int source, int tag, MPI_Comm comm) {
    return m.comm == comm && (source == 0 || source == MPI_ANY_SOURCE) && (tag == MPI_ANY_TAG || tag == m.tag);
}

std::deque<Message>::iterator findMessage(int source, int tag, MPI_Comm comm) {
    auto& queue = world().queue;
    for (auto it = queue.begin(); it != queue.end(); ++it)
        if (matches(*it, source, tag, comm)) return it;
    return queue.end();
}

void setStatus(MPI_Status* status, int source, int tag, int bytes, bool isCancelled = false) {
    if (status == MPI_STATUS_IGNORE) return;
    status->count_lo = bytes;
    status->count_hi_and_cancelled = isCancelled ? 1 : 0;
    status->MPI_SOURCE = source;
    status->MPI_TAG = tag;
    status->MPI_ERROR = MPI_SUCCESS;
}

int send(const void* buffer, int count, MPI_Datatype type, int dest, int tag, MPI_Comm comm) {
    if (!isComm(comm)) return MPI_ERR_COMM;
    if (dest == MPI_PROC_NULL) return MPI_SUCCESS;
    const int size = elementBytes(type);
    if (dest != 0 || size == 0 || count < 0 || tag < 0 || tag > kTagUpperBound) return MPI_ERR_OTHER;
    const char* bytes = static_cast<const char*>(buffer);
    world().queue.push_back(Message{comm, tag, std::vector<char>(bytes, bytes + count * size)});
    return MPI_SUCCESS;
}

MPI_Request completedRequest() {
    MPI_Request request = kFirstRequest + world().nextHandle++;
    world().completedSends.insert(request);
    return request;
}

// Completes r from the queue when a message matches; MPI_ERR_TRUNCATE when it
// does not fit.
int tryComplete(Receive& r) {
    if (r.isComplete) return MPI_SUCCESS;
    if (r.source == MPI_PROC_NULL) {
        r.isComplete = true;
        setStatus(&r.status, MPI_PROC_NULL, MPI_ANY_TAG, 0);
        return MPI_SUCCESS;
    }
    auto it = findMessage(r.source, r.tag, r.comm);
    if (it == world().queue.end()) return MPI_SUCCESS;
    const int bytes = static_cast<int>(it->bytes.size());
    r.isComplete = true;
    setStatus(&r.status, 0, it->tag, bytes);
    int code = MPI_SUCCESS;
    if (bytes > r.capacityBytes) {
        code = MPI_ERR_TRUNCATE;
        r.status.MPI_ERROR = code;
    } else if (bytes > 0) {
        std::memcpy(r.buffer, it->bytes.data(), static_cast<std::size_t>(bytes));
    }
    world().queue.erase(it);
    return code;
}

// Completes a request. A test (flag given) may find it still pending; a wait
// for a receive that nothing queued can complete fails, as in a world of one
// no other rank could ever send it.
int finish(MPI_Request* request, MPI_Status* status, int* flag) {
    if (*request == MPI_REQUEST_NULL) {
        setStatus(status, MPI_PROC_NULL, MPI_ANY_TAG, 0);
        if (flag) *flag = 1;
        return MPI_SUCCESS;
    }
    World& w = world();
    if (w.completedSends.erase(*request) != 0) {
        setStatus(status, 0, 0, 0);
        *request = MPI_REQUEST_NULL;
        if (flag) *flag = 1;
        return MPI_SUCCESS;
    }
    auto it = w.receives.find(*request);
    if (it == w.receives.end()) return MPI_ERR_OTHER;
    Receive& r = it->second;
    int code = tryComplete(r);
    if (!r.isComplete && !r.isCancelled) {
        if (flag == nullptr) return MPI_ERR_OTHER;  // no other rank could ever send it
        *flag = 0;
        return MPI_SUCCESS;
    }
    if (r.isCancelled && !r.isComplete) setStatus(&r.status, MPI_ANY_SOURCE, MPI_ANY_TAG, 0, true);
    if (status != MPI_STATUS_IGNORE) *status = r.status;
    w.receives.erase(it);
    *request = MPI_REQUEST_NULL;
    if (flag) *flag = 1;
    return code;
}

// What a function without a behaviour of its own answers: MPI_ERR_OTHER, or
// the zero value of a result that is not an error code.
struct Unsupported {
    template <typename Result>
    operator Result() const {
        if constexpr (std::is_same<Result, int>::value)
            return MPI_ERR_OTHER;
        else
            return Result{};
    }
};

template <Fn F>
struct Impl {
    template <typename... Args>
    static Unsupported call(Args...) {
        return {};
    }
};

#define QV_STANDIN(name, params) \
    template <>                  \
    struct Impl<Fn::name> {      \
        static int call params;  \
    };                           \
    int Impl<Fn::name>::call params
#define QV_STANDIN_DOUBLE(name) \
    template <>                 \
    struct Impl<Fn::name> {     \
        static double call();   \
    };                          \
    double Impl<Fn::name>::call()

QV_STANDIN(MPI_Init, (int*, char***)) {
    world().isInitialized = true;
    return MPI_SUCCESS;
}
QV_STANDIN(MPI_Init_thread, (int*, char***, int required, int* provided)) {
    world().isInitialized = true;
    *provided = required;
    return MPI_SUCCESS;
}
QV_STANDIN(MPI_Initialized, (int* flag)) {
    *flag = world().isInitialized ? 1 : 0;
    return MPI_SUCCESS;
}
QV_STANDIN(MPI_Finalized, (int* flag)) {
    *flag = world().isFinalized ? 1 : 0;
    return MPI_SUCCESS;
}
QV_STANDIN(MPI_Finalize, ()) {
    world().isFinalized = true;
    return MPI_SUCCESS;
}
QV_STANDIN(MPI_Abort, (MPI_Comm, int errorcode)) {
    std::fflush(nullptr);
    ExitProcess(static_cast<UINT>(errorcode));
}
QV_STANDIN(MPI_Comm_size, (MPI_Comm comm, int* size)) {
    if (!isComm(comm)) return MPI_ERR_COMM;
    *size = 1;
    return MPI_SUCCESS;
}
QV_STANDIN(MPI_Comm_rank, (MPI_Comm comm, int* rank)) {
    if (!isComm(comm)) return MPI_ERR_COMM;
    *rank = 0;
    return MPI_SUCCESS;
}
QV_STANDIN(MPI_Comm_dup, (MPI_Comm comm, MPI_Comm* newcomm)) {
    if (!isComm(comm)) return MPI_ERR_COMM;
    *newcomm = newComm();
    return MPI_SUCCESS;
}
QV_STANDIN(MPI_Comm_split, (MPI_Comm comm, int color, int, MPI_Comm* newcomm)) {
    if (!isComm(comm)) return MPI_ERR_COMM;
    *newcomm = color == MPI_UNDEFINED ? MPI_COMM_NULL : newComm();
    return MPI_SUCCESS;
}
QV_STANDIN(MPI_Comm_create, (MPI_Comm comm, MPI_Group group, MPI_Comm* newcomm)) {
    if (!isComm(comm) || !isGroup(group)) return MPI_ERR_COMM;
    *newcomm = newComm();
    return MPI_SUCCESS;
}
QV_STANDIN(MPI_Comm_free, (MPI_Comm * comm)) {
    if (*comm == MPI_COMM_WORLD || *comm == MPI_COMM_SELF || world().comms.erase(*comm) == 0) return MPI_ERR_COMM;
    *comm = MPI_COMM_NULL;
    return MPI_SUCCESS;
}
QV_STANDIN(MPI_Comm_disconnect, (MPI_Comm * comm)) { return Impl<Fn::MPI_Comm_free>::call(comm); }
QV_STANDIN(MPI_Comm_compare, (MPI_Comm a, MPI_Comm b, int* result)) {
    if (!isComm(a) || !isComm(b)) return MPI_ERR_COMM;
    *result = a == b ? MPI_IDENT : MPI_CONGRUENT;
    return MPI_SUCCESS;
}
QV_STANDIN(MPI_Comm_group, (MPI_Comm comm, MPI_Group* group)) {
    if (!isComm(comm)) return MPI_ERR_COMM;
    *group = kFirstGroup + world().nextHandle++;
    world().groups.insert(*group);
    return MPI_SUCCESS;
}
QV_STANDIN(MPI_Group_incl, (MPI_Group group, int n, const int ranks[], MPI_Group* newgroup)) {
    if (!isGroup(group)) return MPI_ERR_OTHER;
    for (int i = 0; i < n; ++i)
        if (ranks[i] != 0) return MPI_ERR_OTHER;
    *newgroup = kFirstGroup + world().nextHandle++;
    world().groups.insert(*newgroup);
    return MPI_SUCCESS;
}
QV_STANDIN(MPI_Group_free, (MPI_Group * group)) {
    if (world().groups.erase(*group) == 0) return MPI_ERR_OTHER;
    *group = MPI_GROUP_NULL;
    return MPI_SUCCESS;
}
QV_STANDIN(MPI_Comm_set_errhandler, (MPI_Comm comm, MPI_Errhandler)) {
    return isComm(comm) ? MPI_SUCCESS : MPI_ERR_COMM;
}
QV_STANDIN(MPI_Errhandler_set, (MPI_Comm comm, MPI_Errhandler)) { return isComm(comm) ? MPI_SUCCESS : MPI_ERR_COMM; }
QV_STANDIN(MPI_Comm_get_errhandler, (MPI_Comm comm, MPI_Errhandler* handler)) {
    if (!isComm(comm)) return MPI_ERR_COMM;
    *handler = MPI_ERRORS_RETURN;
    return MPI_SUCCESS;
}
QV_STANDIN(MPI_Errhandler_free, (MPI_Errhandler * handler)) {
    *handler = MPI_ERRHANDLER_NULL;
    return MPI_SUCCESS;
}
int getTagUpperBound(MPI_Comm comm, int keyval, void* value, int* flag) {
    if (!isComm(comm)) return MPI_ERR_COMM;
    static int tagUpperBound = kTagUpperBound;
    *flag = keyval == MPI_TAG_UB ? 1 : 0;
    if (*flag) *static_cast<int**>(value) = &tagUpperBound;
    return MPI_SUCCESS;
}
QV_STANDIN(MPI_Comm_get_attr, (MPI_Comm comm, int keyval, void* value, int* flag)) {
    return getTagUpperBound(comm, keyval, value, flag);
}
QV_STANDIN(MPI_Attr_get, (MPI_Comm comm, int keyval, void* value, int* flag)) {
    return getTagUpperBound(comm, keyval, value, flag);
}
QV_STANDIN(MPI_Error_string, (int code, char* text, int* length)) {
    *length = std::snprintf(text, 256, "stand-in MPI error %d", code);
    return MPI_SUCCESS;
}
QV_STANDIN(MPI_Error_class, (int code, int* errorClass)) {
    *errorClass = code;
    return MPI_SUCCESS;
}
QV_STANDIN(MPI_Send, (const void* buf, int count, MPI_Datatype type, int dest, int tag, MPI_Comm comm)) {
    return send(buf, count, type, dest, tag, comm);
}
int startSend(const void* buf, int count, MPI_Datatype type, int dest, int tag, MPI_Comm comm, MPI_Request* request) {
    int code = send(buf, count, type, dest, tag, comm);
    if (code == MPI_SUCCESS) *request = completedRequest();
    return code;
}
QV_STANDIN(MPI_Isend,
           (const void* buf, int count, MPI_Datatype type, int dest, int tag, MPI_Comm comm, MPI_Request* request)) {
    return startSend(buf, count, type, dest, tag, comm, request);
}
QV_STANDIN(MPI_Issend,
           (const void* buf, int count, MPI_Datatype type, int dest, int tag, MPI_Comm comm, MPI_Request* request)) {
    return startSend(buf, count, type, dest, tag, comm, request);
}
QV_STANDIN(MPI_Irecv,
           (void* buf, int count, MPI_Datatype type, int source, int tag, MPI_Comm comm, MPI_Request* request)) {
    if (!isComm(comm)) return MPI_ERR_COMM;
    const int size = elementBytes(type);
    if (size == 0 || count < 0) return MPI_ERR_OTHER;
    *request = kFirstRequest + world().nextHandle++;
    world().receives[*request] = Receive{buf, count * size, source, tag, comm, false, false, MPI_Status{}};
    return MPI_SUCCESS;
}
QV_STANDIN(MPI_Recv,
           (void* buf, int count, MPI_Datatype type, int source, int tag, MPI_Comm comm, MPI_Status* status)) {
    MPI_Request request = MPI_REQUEST_NULL;
    int code = Impl<Fn::MPI_Irecv>::call(buf, count, type, source, tag, comm, &request);
    if (code != MPI_SUCCESS) return code;
    code = finish(&request, status, nullptr);
    if (request != MPI_REQUEST_NULL) world().receives.erase(request);
    return code;
}
QV_STANDIN(MPI_Test, (MPI_Request * request, int* flag, MPI_Status* status)) { return finish(request, status, flag); }
QV_STANDIN(MPI_Wait, (MPI_Request * request, MPI_Status* status)) { return finish(request, status, nullptr); }
QV_STANDIN(MPI_Waitall, (int count, MPI_Request requests[], MPI_Status statuses[])) {
    int result = MPI_SUCCESS;
    for (int i = 0; i < count; ++i) {
        MPI_Status* status = statuses == MPI_STATUSES_IGNORE ? MPI_STATUS_IGNORE : &statuses[i];
        int code = finish(&requests[i], status, nullptr);
        if (code != MPI_SUCCESS) result = code;
    }
    return result;
}
QV_STANDIN(MPI_Cancel, (MPI_Request * request)) {
    auto it = world().receives.find(*request);
    if (it != world().receives.end()) it->second.isCancelled = true;
    return MPI_SUCCESS;
}
QV_STANDIN(MPI_Request_free, (MPI_Request * request)) {
    world().receives.erase(*request);
    world().completedSends.erase(*request);
    *request = MPI_REQUEST_NULL;
    return MPI_SUCCESS;
}
QV_STANDIN(MPI_Iprobe, (int source, int tag, MPI_Comm comm, int* flag, MPI_Status* status)) {
    if (!isComm(comm)) return MPI_ERR_COMM;
    auto it = findMessage(source, tag, comm);
    *flag = it != world().queue.end() ? 1 : 0;
    if (*flag) setStatus(status, 0, it->tag, static_cast<int>(it->bytes.size()));
    return MPI_SUCCESS;
}
QV_STANDIN(MPI_Probe, (int source, int tag, MPI_Comm comm, MPI_Status* status)) {
    int flag = 0;
    int code = Impl<Fn::MPI_Iprobe>::call(source, tag, comm, &flag, status);
    return code != MPI_SUCCESS ? code : flag ? MPI_SUCCESS : MPI_ERR_OTHER;
}
QV_STANDIN(MPI_Get_count, (const MPI_Status* status, MPI_Datatype type, int* count)) {
    const int size = elementBytes(type);
    if (size == 0) return MPI_ERR_OTHER;
    *count = status->count_lo % size == 0 ? status->count_lo / size : MPI_UNDEFINED;
    return MPI_SUCCESS;
}
QV_STANDIN(MPI_Barrier, (MPI_Comm comm)) { return isComm(comm) ? MPI_SUCCESS : MPI_ERR_COMM; }
// Over one rank a reduction is a copy.
QV_STANDIN(MPI_Allreduce, (const void* sendbuf, void* recvbuf, int count, MPI_Datatype type, MPI_Op, MPI_Comm comm)) {
    if (!isComm(comm)) return MPI_ERR_COMM;
    const int size = elementBytes(type);
    if (size == 0 || count < 0) return MPI_ERR_OTHER;
    if (sendbuf != MPI_IN_PLACE) {
        std::memmove(recvbuf, sendbuf, static_cast<std::size_t>(count) * static_cast<std::size_t>(size));
    }
    return MPI_SUCCESS;
}
QV_STANDIN(MPI_Iallreduce, (const void* sendbuf, void* recvbuf, int count, MPI_Datatype type, MPI_Op op, MPI_Comm comm,
                            MPI_Request* request)) {
    const int code = Impl<Fn::MPI_Allreduce>::call(sendbuf, recvbuf, count, type, op, comm);
    if (code == MPI_SUCCESS) *request = completedRequest();
    return code;
}
QV_STANDIN(MPI_Bcast, (void*, int, MPI_Datatype, int root, MPI_Comm comm)) {
    if (!isComm(comm)) return MPI_ERR_COMM;
    return root == 0 ? MPI_SUCCESS : MPI_ERR_OTHER;
}
QV_STANDIN(MPI_Ibcast, (void* buffer, int count, MPI_Datatype type, int root, MPI_Comm comm, MPI_Request* request)) {
    const int code = Impl<Fn::MPI_Bcast>::call(buffer, count, type, root, comm);
    if (code == MPI_SUCCESS) *request = completedRequest();
    return code;
}

double seconds() {
    LARGE_INTEGER now, frequency;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(now.QuadPart) / static_cast<double>(frequency.QuadPart);
}

QV_STANDIN_DOUBLE(MPI_Wtime) { return seconds(); }
QV_STANDIN_DOUBLE(MPI_Wtick) {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return 1.0 / static_cast<double>(frequency.QuadPart);
}

// In probe mode, records the name and returns a zero result; otherwise
// counts the call and runs the behaviour.
template <typename Result, typename Behaviour>
Result dispatch(const char* name, Behaviour behaviour) {
    World& w = world();
    if (w.isProbing) {
        w.probed += name;
        w.probed += '\n';
        return Result{};
    }
    ++w.callCounts[name];
    return behaviour();
}

}  // namespace

#define QV_MPI_FUNCTION(ret, name, params, args)                                \
    QV_STANDIN_API ret name params {                                            \
        return dispatch<ret>(#name, [&] { return Impl<Fn::name>::call args; }); \
    }
#include "gateway/binding/mpi_functions.def"
#undef QV_MPI_FUNCTION

// Probe mode on (1) or off (0); switching it on forgets the names recorded.
QV_STANDIN_API void qvmpiStandinProbe(int on) {
    world().isProbing = on != 0;
    if (on) world().probed.clear();
}

// The names of the functions called in probe mode, one per line, in order.
QV_STANDIN_API const char* qvmpiStandinProbedNames() { return world().probed.c_str(); }

// How often the function called name has been called since the DLL was
// loaded (probe mode not counted).
QV_STANDIN_API int qvmpiStandinCalls(const char* name) {
    auto it = world().callCounts.find(name);
    return it != world().callCounts.end() ? it->second : 0;
}

// Communicators, groups and requests not freed yet (the world and self
// communicators not counted), and messages not received.
QV_STANDIN_API int qvmpiStandinLiveHandles() {
    const World& w = world();
    return static_cast<int>(w.comms.size() - 2 + w.groups.size() + w.receives.size() + w.completedSends.size());
}
QV_STANDIN_API int qvmpiStandinQueuedMessages() { return static_cast<int>(world().queue.size()); }
