// One caller at a time. The gateway, MPI (initialised for one calling thread)
// and the hosts' interpreters serve one call at a time, so every built-in,
// lab function and gateway command is entered through an EntryGuard. A call
// made on another thread while one is in progress is refused with
// "kelmor:gateway:concurrentcall" and changes nothing; the call in progress
// goes on undisturbed. Calls nested on the thread that is already inside
// (an interpreter function the gateway runs may call a lab function) pass.
// Any one thread may be the caller, not only the process's main thread.
#ifndef QVMPI_FRONT_ENTRY_GUARD_HPP
#define QVMPI_FRONT_ENTRY_GUARD_HPP

#include "comms/world_errors_returned.hpp"
#include "host/ky.hpp"

namespace Tavrix {
namespace QvMPI {

class EntryGuard {
public:
    // name (static storage) is the function entered, shown in the refusal of
    // another thread's call. Raises the refusal when another thread is inside.
    explicit EntryGuard(const char* name);
    ~EntryGuard();
    EntryGuard(const EntryGuard&) = delete;
    EntryGuard& operator=(const EntryGuard&) = delete;
};

// F entered through an EntryGuard named Name: the form handed to the host.
template <void (*F)(int, kyArray*[], int, kyArray*[]), const char* Name>
void guardedEntry(int nlhs, kyArray* plhs[], int nrhs, kyArray* prhs[]) {
    EntryGuard guard(Name);
    F(nlhs, plhs, nrhs, prhs);
}

// A lab function F entered like guardedEntry. Its waits share one change of
// MPI_COMM_WORLD's error handler, restored when the call returns.
template <void (*F)(int, kyArray*[], int, kyArray*[]), const char* Name>
void guardedLabFunction(int nlhs, kyArray* plhs[], int nrhs, kyArray* prhs[]) {
    EntryGuard guard(Name);
    WorldErrorsCallScope worldErrors;
    F(nlhs, plhs, nrhs, prhs);
}

template <int (*F)(), const char* Name>
int guardedQuery() {
    EntryGuard guard(Name);
    return F();
}

}  // namespace QvMPI
}  // namespace Tavrix

#endif
