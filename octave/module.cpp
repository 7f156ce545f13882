// The Octave module: the five built-ins and the nine lab functions of the
// gateway as Octave functions, plus mpiprofile and qvmpiFeature.
//
// The gateway (libqvmpi.so) is loaded on the first call, globally, after this
// module has made its own symbols global: the gateway finds the host
// functions it calls in the global scope at load time. Both stay loaded for
// the life of the process (the gateway calls into this module until exit),
// and every function of the module locks itself so that `clear functions`
// cannot unload it mid-job.
#include <octave/oct.h>
#include <octave/interpreter.h>
#include <octave/ov-struct.h>
#include <octave/quit.h>

#include <dlfcn.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include "hostsupport/features.hpp"
#include "hostsupport/profiler_records.hpp"
#include "hostsupport/profiler_view.hpp"
#include "octave/detail/octave_host.hpp"
#include "qvmpi/gateway.hpp"

namespace {

using qvoctave::format;
using qvoctave::raise;

// A bare file name without a slash, so dlopen looks for it along the dynamic loader's search path.
// builtinFunctions falls back to it when QVMPI_GATEWAY_LIBRARY is unset or empty.
const char* const kDefaultGatewayLibrary = "libqvmpi.so";

// Marks this module global and never unloaded.
void pinModule() {
    // dladdr maps an address to the shared object that contains it. Passing the address of this
    // very function yields the path under which the module itself was loaded, wherever it is
    // installed. A return of 0 means the address belongs to no loaded object.
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&pinModule), &info) == 0 || info.dli_fname == nullptr) {
        raise("kelmor:octave:gatewayNotLoaded", "Cannot find the file of the QvMPI Octave module");
    }
    // RTLD_NOLOAD loads nothing: it finds the object already in memory and adds the other flags to
    // it, so RTLD_GLOBAL and RTLD_NODELETE take effect on the running module. The result is null
    // if the path names no loaded object. The handle is not kept, because RTLD_NODELETE alone
    // holds the module in memory.
    if (dlopen(info.dli_fname, RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE | RTLD_NOLOAD) == nullptr) {
        // dlerror returns null when it has no error to report, and a null must not reach the %s
        // below, hence the fallback text.
        const char* text = dlerror();
        raise("kelmor:octave:gatewayNotLoaded",
              format("Cannot make the QvMPI Octave module global: %s", text != nullptr ? text : "dlopen failed"));
    }
}

// Set by builtinFunctions once the gateway has proved to be the right library, and read by
// collectiveFunctions for its own symbol lookup. It is null until then.
void* gatewayLibrary = nullptr;  // the gateway, once loaded; never closed

// Returns the gateway's table of built-ins, loading the gateway on the first call. The table is
// remembered only after every step has succeeded, so a call that ends in an error leaves it null
// and the next call tries again from the start, with the environment variable read afresh. Callers
// index the table with QvmpiBuiltin values, so that enumeration and the gateway's table must keep
// the same order.
const kyGatewayFcn* builtinFunctions() {
    static const kyGatewayFcn* table = nullptr;
    if (table != nullptr) return table;
    pinModule();
    const char* configured = std::getenv("QVMPI_GATEWAY_LIBRARY");
    const char* name = configured != nullptr && *configured != '\0' ? configured : kDefaultGatewayLibrary;
    // Clears an error left by some earlier dl call, so that the text read after a failed dlopen
    // belongs to this one.
    dlerror();
    // RTLD_NOW resolves all of the gateway's function references here, so a host function that
    // cannot be found makes this call fail with a message instead of ending the process at its
    // first use. This is also why pinModule has to come first.
    void* gateway = dlopen(name, RTLD_NOW | RTLD_GLOBAL);
    if (gateway == nullptr) {
        const char* text = dlerror();
        raise("kelmor:octave:gatewayNotLoaded",
              format("Cannot load the QvMPI gateway library '%s': %s", name, text != nullptr ? text : "dlopen failed"));
    }
    // The lookup doubles as the identity check: a library that loads but does not export this name
    // is some other library, and gets its own message below.
    auto query = reinterpret_cast<const kyGatewayFcn* (*)()>(dlsym(gateway, "QueryZNFcns_libqvmpi"));
    if (query == nullptr) {
        raise("kelmor:octave:gatewayNotLoaded",
              format("The library '%s' is not the QvMPI gateway: QueryZNFcns_libqvmpi is missing", name));
    }
    table = query();
    // The handle is stored, and the malloc settings changed, only now that the library is known to
    // be the gateway. A failed load so does not touch the allocator of the whole process. Blocks
    // allocated before this point stay as they are; the settings apply to later allocations.
    gatewayLibrary = gateway;
    qvoctave::keepLargeBlocksWarm();
    return table;
}

// The gateway's array collectives (an extension table beside the built-ins).
const kyGatewayFcn* collectiveFunctions() {
    // Remembered separately from the built-ins' table: a gateway without the collectives still
    // serves the other functions, and the error appears only when a collective is called.
    static const kyGatewayFcn* table = nullptr;
    if (table != nullptr) return table;
    // Called for its effect, not its result: it loads the gateway if needed and fills in
    // gatewayLibrary. Without it the handle could still be null, which glibc's dlsym takes as a
    // request to search the global scope and not as an error.
    builtinFunctions();
    auto query = reinterpret_cast<const kyGatewayFcn* (*)()>(dlsym(gatewayLibrary, "QueryCollectiveFcns_libqvmpi"));
    if (query == nullptr) {
        raise("kelmor:octave:gatewayNotLoaded",
              "The QvMPI gateway offers no array collectives: QueryCollectiveFcns_libqvmpi is missing");
    }
    table = query();
    return table;
}

// Gives the table of lab functions, or raises an error before mpiInit. The pointer is asked for on
// every call and not cached like the two tables above, because the table comes and goes with MPI:
// after mpiFinalize the lab functions must raise notInitialized again. The dereference relies on
// raise not returning.
const mpiFunctionsTag& labFunctions() {
    const mpiFunctionsTag* functions = qvoctave::registeredLabFunctions();
    if (functions == nullptr) raise("kelmor:octave:notInitialized", "MPI is not initialized: call mpiInit first");
    return *functions;
}

// Output slots of one gateway call; arrays not handed to Octave are destroyed.
class OutputSlots {
public:
    // Every slot starts as null, which is how take() later tells the outputs that the gateway
    // wrote from those it left alone.
    explicit OutputSlots(int count) : slots_(std::size_t(count), nullptr) {}
    // Runs on every way out of callGateway. After a normal call take() has set the slots it handed
    // over to null, so only arrays behind the first empty slot are left to destroy. When the
    // gateway function threw, take() never ran and everything written so far is destroyed here.
    ~OutputSlots() {
        for (kyArray* array : slots_) kyDestroyArray(array);
    }
    // A copy would hold the same array pointers, and both destructors would then destroy them.
    OutputSlots(const OutputSlots&) = delete;
    OutputSlots& operator=(const OutputSlots&) = delete;

    // The gateway writes straight into the vector's storage. The vector never changes its size
    // after construction, so this pointer holds for the whole call.
    kyArray** data() { return slots_.data(); }
    // Moves the outputs into an Octave list, stopping at the first empty slot. With three slots of
    // which the first two are filled, the list has two values. With the first and third filled it
    // has one, and the third array is left to the destructor. A gateway function must therefore
    // fill its outputs from the left without gaps.
    octave_value_list take() {
        octave_value_list results;
        for (std::size_t i = 0; i < slots_.size() && slots_[i] != nullptr; ++i) {
            results(octave_idx_type(i)) = qvoctave::takeArray(slots_[i]);
            // Emptied at once, so that the destructor does not destroy an array that now belongs
            // to Octave's value.
            slots_[i] = nullptr;
        }
        return results;
    }

private:
    // One pointer per output slot, owned by this object from the moment the gateway writes it
    // until take() hands it over.
    std::vector<kyArray*> slots_;
};

// The common path of the built-ins, the lab functions and the collectives: it wraps the Octave
// arguments as kyArray pointers, calls the gateway function with the usual four parameters (output
// count, outputs, input count, inputs) and turns the outputs back into Octave values. The wrapped
// inputs are declared first and so destroyed last, after the output slots.
octave_value_list callGateway(kyGatewayFcn function, const octave_value_list& args, int nargout) {
    // Two blocks per call, whatever the number of arguments.
    const std::size_t count = std::size_t(args.length());
    // std::optional lets the whole block be allocated with empty places, which the loop then fills
    // by constructing each kyArray_tag where it stays. prhs holds the addresses of these objects,
    // so they must not move until the call is over; the array is never resized.
    auto inputs = std::make_unique<std::optional<kyArray_tag>[]>(count);
    std::vector<kyArray*> prhs(count);
    for (std::size_t i = 0; i < count; ++i) {
        prhs[i] = &inputs[i].emplace(args(octave_idx_type(i)));
        // Done before the call, so that the memory is already prepared when MPI reads it. Only
        // real, full numeric arguments from 1 MiB up to just under 256 MiB count: a 2000-by-2000
        // double (32,000,000 bytes) does, a 300-by-300 one (720,000 bytes) is passed over. Each
        // call with the same memory counts as one use, and the eighth triggers the collapse.
        qvoctave::backWithHugePages(prhs[i]->value);
    }
    // A negative nargout becomes 0, since the count also sizes the output slots and the gateway
    // expects a plain number of outputs.
    const int nlhs = std::max(nargout, 0);
    // With nargout 0 the gateway is told 0 but finds one slot, so a value it writes there still
    // comes back to Octave. With nargout 3 it is told 3 and finds 3. It must not write beyond the
    // larger of nlhs and 1.
    OutputSlots plhs(std::max(nlhs, 1));  // plhs[0] may be written even when no output is asked for
    // The result is dropped on purpose: this discards a mark that a wait outside this call may
    // have left, so that the catch block below reacts only to an interrupt seen during this call.
    qvoctave::takeInterruptSeenDuringWait();
    // Declared outside the try block, so it lives until the function is left: the handler and the
    // conversion of the outputs run within its lifetime too, not just the gateway function.
    const qvoctave::GatewayCall inGateway;
    try {
        function(nlhs, plhs.data(), int(prhs.size()), prhs.data());
    } catch (...) {
        // A user interrupt seen by a wait has ended this call with an error;
        // Octave must not interrupt the code that handles it as well.
        if (qvoctave::takeInterruptSeenDuringWait()) octave_interrupt_state = 0;
        // The error goes on to Octave unchanged. While it passes through, plhs destroys the
        // outputs the function had already written.
        throw;
    }
    // A call that completed although the user interrupted it leaves the
    // interrupt to Octave, which acts on it at its next check.
    qvoctave::takeInterruptSeenDuringWait();
    // The list is complete before the locals are destroyed, so the destructor of plhs finds only
    // what take() left behind.
    return plhs.take();
}

// A lab ended from outside (scancel, the launcher tearing the job down, a
// lost ssh session) must not leave an octave-workspace file behind in its
// folder, however it was started: qvmpirun's labs have this already, labs
// started by srun or mpiexec.mpich directly get it at their first mpiInit.
void stopKilledLabDumpingWorkspace(octave::interpreter& interp) {
    // Once per process, and marked as done before the calls below. A script that switches these
    // settings back on after its first mpiInit so keeps its choice through later calls of mpiInit
    // or mpiParallelSessionStart.
    static bool done = false;
    if (done) return;
    done = true;
    // These are Octave's own settings, changed by calling them as functions with the new value and
    // no output. The first covers SIGTERM, which job managers send; the second covers SIGHUP,
    // which follows a lost terminal session.
    interp.feval("sigterm_dumps_octave_core", octave_value_list(octave_value(false)), 0);
    interp.feval("sighup_dumps_octave_core", octave_value_list(octave_value(false)), 0);
}

// Path of the five functions that must work without MPI being initialised: it goes through the
// gateway's own table and makes no check for the lab functions. The first such call loads the
// gateway.
octave_value_list callBuiltin(octave::interpreter& interp, QvmpiBuiltin which, const octave_value_list& args,
                              int nargout) {
    // Locks the Octave function that is running, which is the one whose body called this helper.
    // Each function needs its own lock, so every path in this file begins with it, before the
    // gateway is loaded or called.
    interp.mlock();
    // Before the gateway call and not after it, so that a lab killed while it is still inside
    // MPI's initialisation is covered too.
    if (which == QvmpiBuiltinInit || which == QvmpiBuiltinSessionStart) stopKilledLabDumpingWorkspace(interp);
    return callGateway(builtinFunctions()[which], args, nargout);
}

// The pointer to member picks one entry of the table, so a single helper serves all lab functions.
// The table is fetched before callGateway starts, so a call without mpiInit fails before any
// argument is wrapped or counted for huge pages.
octave_value_list callLabFunction(octave::interpreter& interp, kyGatewayFcn mpiFunctionsTag::*which,
                                  const octave_value_list& args, int nargout) {
    interp.mlock();
    return callGateway(labFunctions().*which, args, nargout);
}

octave_value_list callCollective(octave::interpreter& interp, QvmpiCollective which, const octave_value_list& args,
                                 int nargout) {
    interp.mlock();
    // Called only for its check. It stands before the table lookup below, so a lab that forgot
    // mpiInit is told just that, and not that a library could not be loaded.
    labFunctions();  // MPI must be initialised
    return callGateway(collectiveFunctions()[which], args, nargout);
}

// A shorter path for the lab functions that take nothing and return one integer. They have the
// signature int (), not that of a gateway function, so no arrays are wrapped and the argument
// counts, which the gateway cannot see here, are checked in this place. Wrong counts are reported
// even before mpiInit, since the table is looked up last.
octave_value callQuery(octave::interpreter& interp, int (*mpiFunctionsTag::*which)(), const octave_value_list& args,
                       int nargout) {
    interp.mlock();
    if (args.length() > 0) kyErrMsg(kyTooManyInputs);
    if (nargout > 1) kyErrMsg(kyTooManyOutputs);
    // These entries are gateway code as well, so the call is made within a GatewayCall just as in
    // callGateway.
    const qvoctave::GatewayCall inGateway;
    return octave_value(double((labFunctions().*which)()));
}

}  // namespace

// --- built-ins --------------------------------------------------------------------------

DEFMETHOD_DLD(mpiInit, interp, args, nargout, R"(-*- texinfo -*-
@deftypefn  {} {} mpiInit ()
@deftypefnx {} {} mpiInit (@var{library})
Initialise MPI for this lab and make the lab functions available.

Loads the MPI implementation that @code{kelmor.mpiLibConf} names (by
default @file{libmpich.so.12}, or the environment variable
@env{QVMPI_MPI_LIBRARY}), initialises MPI and registers the lab functions.
Call it once at the start of every lab's script.  A second call without
arguments does nothing; with @var{library} it is an error
("kelmor:mpigateway:badarg").

@var{library} is a string naming another MPI implementation library with
MPICH's binary interface, for example @qcode{"libmpich.so.12"}.

Under @command{mpiexec.mpich} MPI can be initialised once per process:
after @code{mpiFinalize} a new @code{mpiInit} aborts the job.

@example
@group
mpiInit ();
printf ("lab %d of %d\n", labindex (), numlabs ());
mpiFinalize ();
@end group
@end example
@seealso{mpiFinalize, mpiParallelSessionStart, numlabs, labindex, kelmor.mpiLibConf}
@end deftypefn)") {
    // The optional library name is passed on unchecked; the gateway judges it. Being the usual
    // first call of a lab, this is where the gateway normally gets loaded and the dump settings
    // are changed.
    return callBuiltin(interp, QvmpiBuiltinInit, args, nargout);
}

DEFMETHOD_DLD(mpiFinalize, interp, args, nargout, R"(-*- texinfo -*-
@deftypefn {} {} mpiFinalize ()
Finalise MPI and unload the MPI implementation.

Call it at the end of every lab's script, after the last communication.
It takes no arguments.  The lab functions then raise
"kelmor:octave:notInitialized" until the next @code{mpiInit}; under
@command{mpiexec.mpich} that next @code{mpiInit} aborts the job (MPICH
initialises once per process), so finalise only at the end.  Before
@code{mpiInit} it does nothing.

@example
@group
mpiInit ();
labBarrier ();
mpiFinalize ();
@end group
@end example
@seealso{mpiInit, mpiParallelSessionEnd}
@end deftypefn)") {
    // Goes through the built-ins' table and not the lab functions', so it works before mpiInit
    // too. As the first call of a process it still loads the gateway.
    return callBuiltin(interp, QvmpiBuiltinFinalize, args, nargout);
}

DEFMETHOD_DLD(mpiParallelSessionStart, interp, args, nargout, R"(-*- texinfo -*-
@deftypefn  {} {} mpiParallelSessionStart ()
@deftypefnx {} {} mpiParallelSessionStart (@var{library})
Initialise MPI as @code{mpiInit} does, then start a parallel session.

A session starts with deadlock detection off, fresh lab communicator sets
(sets made by @code{mpiCommManip} in an earlier session are dropped, WORLD
is the current set) and the host profiler prepared.  @var{library} is as
for @code{mpiInit}.  Bracket each parallel part of a long-running lab with
@code{mpiParallelSessionStart} and @code{mpiParallelSessionEnd}; every lab
must start and end sessions together.

@example
@group
mpiParallelSessionStart ();
total = labBroadcast (1, 42);
mpiParallelSessionEnd ();
@end group
@end example
@seealso{mpiParallelSessionEnd, mpiInit, mpiCommManip, mpigateway}
@end deftypefn)") {
    // Treated like mpiInit in callBuiltin, because a lab may initialise MPI through this function
    // and never call mpiInit itself.
    return callBuiltin(interp, QvmpiBuiltinSessionStart, args, nargout);
}

DEFMETHOD_DLD(mpiParallelSessionEnd, interp, args, nargout, R"(-*- texinfo -*-
@deftypefn {} {} mpiParallelSessionEnd ()
End the parallel session started by @code{mpiParallelSessionStart}.

Takes no arguments (any given are ignored).  The message log returns to
its null sink and the profiler's message-passing view is reset; MPI stays
initialised, so a new session can start.

@example
@group
mpiParallelSessionStart ();
labBarrier ();
mpiParallelSessionEnd ();
mpiFinalize ();
@end group
@end example
@seealso{mpiParallelSessionStart, mpiFinalize}
@end deftypefn)") {
    // Arguments are handed over even though they have no effect: the rule about them belongs to
    // the gateway, not to this wrapper.
    return callBuiltin(interp, QvmpiBuiltinSessionEnd, args, nargout);
}

DEFMETHOD_DLD(mpiCommManip, interp, args, nargout, R"(-*- texinfo -*-
@deftypefn  {} {@var{handle} =} mpiCommManip ("queryState")
@deftypefnx {} {@var{previous} =} mpiCommManip ("select", @var{set})
@deftypefnx {} {@var{handle} =} mpiCommManip ("split", @var{color}, @var{key})
@deftypefnx {} {} mpiCommManip ("free", @var{handle})
@deftypefnx {} {@var{tf} =} mpiCommManip ("isValid", @var{set})
@deftypefnx {} {@var{tf} =} mpiCommManip ("isNull", @var{handle})
@deftypefnx {} {@var{handles} =} mpiCommManip ("debug")
Create, choose and free lab communicator sets.

A lab communicator set is a group of labs with its own numbering: the lab
functions, @code{labindex} and @code{numlabs} always work on the current
set.  Sets are named by handles, uint64 scalars; the sets WORLD (every
lab, handle 1) and SELF (this lab alone, handle 2) can also be named by
the strings @qcode{"world"} and @qcode{"self"}; handle 3 is the NULL set.

@table @asis
@item "queryState"
The handle of the current set.
@item "select"
Makes @var{set} (a handle or @qcode{"world"} / @qcode{"self"}) the current
set and returns the handle of the set that was current before, so that
selecting @var{previous} again goes back.  Selecting the NULL set, or a
set this lab is not part of, is an error.
@item "split"
Splits the current set: labs that give the same @var{color} (an integer
scalar, 0 or more) form one new set, numbered in the order of @var{key}
(an integer scalar; equal keys keep the old order).  A negative
@var{color} leaves this lab out: it gets the NULL handle.  Every lab of
the current set must call it; the current set does not change.
@item "free"
Frees the set @var{handle}, on every lab of it together.  The current set
and WORLD, SELF and NULL cannot be freed: select another set first.
@item "isValid"
Whether @var{set} names a set that exists (any other value: false).
@item "isNull"
Whether the set @var{handle} has no communicator (the NULL set, or WORLD
between sessions).
@item "debug"
The handles of every set as a uint64 row; without an output, prints each
set as @samp{handle: rank/labs} (0-based rank, -1 when not a member).
@end table

Action names are compared ignoring case.  A handle must be the uint64
scalar that "split", "queryState" or "select" returned.  Errors carry
identifiers beginning with "kelmor:comms:".

@example
@group
## Split the labs into odd and even halves, work in each, go back.
half = mpiCommManip ("split", mod (labindex (), 2), labindex ());
previous = mpiCommManip ("select", half);
printf ("lab %d of %d in my half\n", labindex (), numlabs ());
mpiCommManip ("select", previous);
mpiCommManip ("free", half);
@end group
@end example
@seealso{numlabs, labindex, mpigateway, labBarrier}
@end deftypefn)") {
    // The action word and its arguments are read by the gateway. The output count matters here:
    // for "debug" without an output the gateway sees 0 and prints, although a slot for one result
    // exists.
    return callBuiltin(interp, QvmpiBuiltinCommManip, args, nargout);
}

// --- lab functions ----------------------------------------------------------------------

DEFMETHOD_DLD(numlabs, interp, args, nargout, R"(-*- texinfo -*-
@deftypefn {} {@var{n} =} numlabs ()
Number of labs in the current lab communicator set.

Takes no arguments.  In a job started with @code{qvmpirun -n N} or
@code{mpiexec.mpich -n N}, and with WORLD current, @var{n} is N.

@example
@group
mpiInit ();
if (labindex () == numlabs ())
  disp ("I am the last lab");
endif
@end group
@end example
@seealso{labindex, mpiCommManip}
@end deftypefn)") {
    // Asked anew on every call, as the answer changes when mpiCommManip selects another set.
    return callQuery(interp, &mpiFunctionsTag::numlabs, args, nargout);
}

DEFMETHOD_DLD(labindex, interp, args, nargout, R"(-*- texinfo -*-
@deftypefn {} {@var{i} =} labindex ()
Index of this lab in the current lab communicator set, from 1 to
@code{numlabs ()}.

Takes no arguments.  Lab indices are what the lab functions take as
destinations, sources and roots.

@example
@group
mpiInit ();
right = mod (labindex (), numlabs ()) + 1;   # the next lab round a ring
@end group
@end example
@seealso{numlabs, mpiCommManip}
@end deftypefn)") {
    // The same direct path as numlabs. The index already counts from 1, so nothing is added here.
    return callQuery(interp, &mpiFunctionsTag::labindex, args, nargout);
}

DEFMETHOD_DLD(labSend, interp, args, nargout, R"(-*- texinfo -*-
@deftypefn  {} {} labSend (@var{data}, @var{destinations})
@deftypefnx {} {} labSend (@var{data}, @var{destinations}, @var{tag})
Send @var{data} to each lab in @var{destinations}.

@var{data} is any value Octave can save: numeric arrays of every class,
logical, char, cell, struct, sparse, complex, function handles and
old-style objects.  Real full numeric arrays travel as raw data, the rest
in Octave's binary save format; classdef objects are refused.

@var{destinations} is a lab index or a vector of them (1 to
@code{numlabs ()}, not this lab's own index); every destination gets its
own copy.  An empty vector sends nothing.

@var{tag} is an integer from 0 to the MPI tag upper bound (268435455 with
MPICH); the default is 0.  The receiver can ask for a tag.

The call returns when @var{data} has been handed to MPI; small messages
may be buffered before their receive starts, large ones wait for it.

@example
@group
mpiInit ();
if (labindex () == 1)
  labSend (magic (4), 2:numlabs (), 7);   # to every other lab, tag 7
else
  m = labReceive (1, 7);
endif
@end group
@end example
@seealso{labReceive, labProbe, labSendReceive, labBroadcast}
@end deftypefn)") {
    // Large real arrays in the arguments are counted for huge pages on the way, so sending the
    // same variable over and over is what brings it into them.
    return callLabFunction(interp, &mpiFunctionsTag::labSend, args, nargout);
}

DEFMETHOD_DLD(labReceive, interp, args, nargout, R"(-*- texinfo -*-
@deftypefn  {} {[@var{data}, @var{source}, @var{tag}] =} labReceive ()
@deftypefnx {} {[@dots{}] =} labReceive (@var{source})
@deftypefnx {} {[@dots{}] =} labReceive (@var{source}, @var{tag})
@deftypefnx {} {[@dots{}] =} labReceive ("any", @var{tag})
Receive a value sent with @code{labSend} (or @code{labSendReceive}).

@var{source} is the index of the sending lab, or @qcode{"any"} (the
default) to take the first message from any lab.  @var{tag} is an integer
from 0 to the MPI tag upper bound; without it a message with any tag is
taken.  Messages from one lab with one tag arrive in the order they were
sent.

Returns the value with its class, size and complexity, the index of the
lab that sent it and its tag.  The call waits until a matching message
arrives; with deadlock detection on (@code{mpigateway ("dddon")}) a wait
that can never end raises "kelmor:labFcns:comminterrupted".

@example
@group
mpiInit ();
if (labindex () > 1)
  labSend (sprintf ("hello from %d", labindex ()), 1);
else
  for k = 2:numlabs ()
    [text, from] = labReceive ("any");
    printf ("%s (lab %d)\n", text, from);
  endfor
endif
@end group
@end example
@seealso{labSend, labProbe, labSendReceive, mpigateway}
@end deftypefn)") {
    // Asking for all three outputs gives the gateway three slots; asking for the data alone gives
    // it one, and it must then leave the source and tag unwritten.
    return callLabFunction(interp, &mpiFunctionsTag::labReceive, args, nargout);
}

DEFMETHOD_DLD(labSendReceive, interp, args, nargout, R"(-*- texinfo -*-
@deftypefn  {} {@var{received} =} labSendReceive (@var{destination}, @var{source}, @var{data})
@deftypefnx {} {@var{received} =} labSendReceive (@var{destination}, @var{source}, @var{data}, @var{tag})
Send @var{data} to @var{destination} and receive from @var{source} at once.

Both sides run together, so labs that all send to a neighbour and receive
from another (a ring, a halo exchange) cannot deadlock.  @var{destination}
and @var{source} are lab indices, or @code{[]} for no send or no receive
(@var{received} is then @code{[]}).  A lab may name itself: it then gets
its own @var{data}.  @var{data} is any value @code{labSend} takes.
@var{tag} is an integer from 0 to the MPI tag upper bound, default 0;
both sides use it.

@example
@group
mpiInit ();
me = labindex ();  n = numlabs ();
right = mod (me, n) + 1;  left = mod (me - 2, n) + 1;
from_left = labSendReceive (right, left, me)   # each lab gets its left neighbour's index
@end group
@end example
@seealso{labSend, labReceive, labBroadcast}
@end deftypefn)") {
    return callLabFunction(interp, &mpiFunctionsTag::labSendReceive, args, nargout);
}

DEFMETHOD_DLD(labProbe, interp, args, nargout, R"(-*- texinfo -*-
@deftypefn  {} {[@var{waiting}, @var{source}, @var{tag}] =} labProbe ()
@deftypefnx {} {[@dots{}] =} labProbe (@var{source})
@deftypefnx {} {[@dots{}] =} labProbe (@var{source}, @var{tag})
Whether a message from @var{source} with @var{tag} is waiting, without
receiving it.

@var{source} is a lab index or @qcode{"any"} (the default); @var{tag} an
integer from 0 to the MPI tag upper bound, or any tag when left out.
Returns true or false at once; when true, also the sending lab's index and
the message's tag (both @code{[]} otherwise).  Probing needs at least two
labs.

@example
@group
mpiInit ();
[waiting, from, tag] = labProbe ("any");
if (waiting)
  data = labReceive (from, tag);
endif
@end group
@end example
@seealso{labReceive, labSend}
@end deftypefn)") {
    // When nothing is waiting, the source and tag still have to be written as empty arrays if they
    // are asked for: an unwritten slot would end the output list there, and Octave would find
    // those outputs undefined.
    return callLabFunction(interp, &mpiFunctionsTag::labProbe, args, nargout);
}

DEFMETHOD_DLD(labBroadcast, interp, args, nargout, R"(-*- texinfo -*-
@deftypefn  {} {@var{data} =} labBroadcast (@var{root}, @var{data})
@deftypefnx {} {@var{data} =} labBroadcast (@var{root})
Broadcast @var{data} from lab @var{root} to every lab of the current set.

Every lab calls it with the same @var{root} (a lab index from 1 to
@code{numlabs ()}); lab @var{root} passes @var{data} (any value
@code{labSend} takes), the others leave it out.  Every lab returns the
root's value.

@example
@group
mpiInit ();
if (labindex () == 1)
  settings = labBroadcast (1, struct ("steps", 100, "dt", 0.01));
else
  settings = labBroadcast (1);
endif
@end group
@end example
@seealso{labBarrier, labSend, labSendReceive}
@end deftypefn)") {
    // Whether a lab passes data is visible only from the number of arguments, so they must reach
    // the gateway exactly as given.
    return callLabFunction(interp, &mpiFunctionsTag::labBroadcast, args, nargout);
}

DEFMETHOD_DLD(labBarrier, interp, args, nargout, R"(-*- texinfo -*-
@deftypefn {} {} labBarrier ()
Wait until every lab of the current set has reached the barrier.

Takes no arguments.  Use it to keep labs in step, for example before
timing a phase or before one lab prints a summary.

@example
@group
mpiInit ();
tic ();
labBarrier ();
if (labindex () == 1)
  printf ("all %d labs arrived\n", numlabs ());
endif
@end group
@end example
@seealso{labBroadcast, labSendReceive}
@end deftypefn)") {
    return callLabFunction(interp, &mpiFunctionsTag::labBarrier, args, nargout);
}

DEFMETHOD_DLD(mpigateway, interp, args, nargout, R"(-*- texinfo -*-
@deftypefn  {} {} mpigateway (@var{command})
@deftypefnx {} {} mpigateway (@var{command}, @var{argument}, @dots{})
@deftypefnx {} {@var{port} =} mpigateway ("openport")
Control the gateway: deadlock detection, recovery after a failure,
logging and profiling, lab order, ports, progress and abort.

@var{command} is a string; any text that begins with a command word
selects it (@qcode{"dddoffx"} selects @qcode{"dddoff"}).

@table @asis
@item "dddon", "dddoff"
Deadlock detection on or off (off at every session start).  With it on,
every wait can be broken off by a deadlock, a partner that became idle,
Ctrl-C or the wait time limit, raising "kelmor:labFcns:comminterrupted" on
the labs involved.  The limit is the feature
@qcode{"MpiWaitTimeoutInSeconds"} (none by default):
@code{qvmpiFeature ("MpiWaitTimeoutInSeconds", 5)} ends a wait that has
not completed after 5 seconds.  @code{help qvmpiFeature} lists every
setting.
@item "setidle", "setrunning"
Recovery after a broken-off communication: the lab that failed is idle;
call @code{mpigateway ("setidle")} and then @code{mpigateway
("setrunning")} on every lab of the current set.  "setrunning" is
collective: it returns when every lab has called it, and throws away
what the broken-off communications left behind.
@item "logon", "logoff"
Switch the message log on or off.
@item "logstdout", "logcmdwindow", "logfname"
Send the log to standard output, the command window, or the file named by
the second argument (@code{mpigateway ("logfname", "run.log")}).
@item "logprof"
Feed the message timings to the profiler (see @code{mpiprofile}).
@item "desiredlabordering"
Renumber the labs: the second argument is a permutation of
@code{1:numlabs ()}.
@item "openport", "servaccept", "clientconn"
Join separately started jobs through an MPI port (port name, lab count);
Debian's MPICH over UCX has no ports and reports an error.
@item "progress"
Keep MPI's progress engine turning for about a second.
@item "abort"
End the whole job (exit status 42).
@end table

@example
@group
mpiInit ();
mpigateway ("dddon");                 # deadlock detection on
try
  x = labReceive (mod (labindex (), numlabs ()) + 1);   # nobody sends
catch err
  disp (err.message);                 # ... Deadlock detected ...
end_try_catch
mpigateway ("setidle");
mpigateway ("setrunning");            # every lab, together
@end group
@end example
@seealso{mpiCommManip, mpiprofile, labReceive, qvmpiFeature}
@end deftypefn)") {
    // Unlike mpiCommManip this comes from the lab functions' table, so every command, switching
    // the log on included, needs mpiInit first.
    return callLabFunction(interp, &mpiFunctionsTag::mpigateway, args, nargout);
}

// --- array collectives (an extension of the gateway) -----------------------------------

DEFMETHOD_DLD(labReduce, interp, args, nargout, R"(-*- texinfo -*-
@deftypefn  {} {@var{y} =} labReduce (@var{x}, @var{op})
@deftypefnx {} {@var{y} =} labReduce (@var{x}, @var{op}, @var{root})
Reduce every lab's @var{x} with @var{op} to one result on lab @var{root}
(default 1); the other labs get @code{[]}.

Every lab of the current communicator set calls it with the same @var{op}
and @var{root}.  @var{op} is one of:

@table @asis
@item 'sum', 'prod', 'max', 'min'
elementwise over numeric arrays of one class and size on every lab (real
and complex may mix; logical sums and products are doubles).  Integer
classes saturate: the result is the exact combination of all labs' values,
saturated once to the class's range.  @code{max} and @code{min} skip NaN,
as Octave's do; single stays single.
@item 'and', 'or'
elementwise over logical arrays.
@item a function handle
@code{@var{op} (@var{a}, @var{b})} applied to whole values of any class,
in a fixed tree order: @var{a} always holds the lower labs' values.
@end table

Bad arguments or labs that disagree raise an error on every lab before any
data moves.  Values of up to 64 bytes per lab travel in the call's first
exchange, which every collective makes.  Larger numeric and logical arrays
of one class and size move as raw elements: with deadlock detection off
through MPI's own collectives, with it on through messages along a tree,
whose every wait Ctrl-C, an idle partner or the wait time limit can break
off.  Other values travel along a tree as @code{labSend} sends them.

@example
@group
total = labReduce (labindex (), 'sum', 1);    # numlabs*(numlabs+1)/2 on lab 1
names = labReduce (@{sprintf('lab %d', labindex ())@}, @@(a, b) [a, b]);
@end group
@end example
@seealso{labAllReduce, labGather, labBroadcast}
@end deftypefn)") {
    // Shares its helper with the other collectives; only the index into the gateway's second table
    // differs. The enumeration QvmpiCollective must therefore keep the order of that table.
    return callCollective(interp, QvmpiCollectiveReduce, args, nargout);
}

DEFMETHOD_DLD(labAllReduce, interp, args, nargout, R"(-*- texinfo -*-
@deftypefn {} {@var{y} =} labAllReduce (@var{x}, @var{op})
Reduce every lab's @var{x} with @var{op} and return the result on every
lab, with the same bits everywhere.  @var{op} is 'sum', 'prod', 'max',
'min', 'and', 'or' or a function handle, as for @code{labReduce}.

@example
@group
m = labAllReduce (rand (3), 'max');           # elementwise maximum over the labs
allDone = labAllReduce (converged, 'and');     # true on every lab once all are
@end group
@end example
@seealso{labReduce, labAllGather}
@end deftypefn)") {
    return callCollective(interp, QvmpiCollectiveAllReduce, args, nargout);
}

DEFMETHOD_DLD(labGather, interp, args, nargout, R"(-*- texinfo -*-
@deftypefn  {} {@var{c} =} labGather (@var{x})
@deftypefnx {} {@var{c} =} labGather (@var{x}, @var{root})
Gather every lab's @var{x} on lab @var{root} (default 1) into a
1-by-@code{numlabs} cell, element @var{k} from lab @var{k}; the other labs
get @code{@{@}}.  The values may differ in class and size from lab to lab.

@example
@group
c = labGather (labindex () * ones (1, labindex ()));
if (labindex () == 1)
  disp (c@{end@});    # numlabs copies of numlabs
endif
@end group
@end example
@seealso{labAllGather, labScatter, labReduce}
@end deftypefn)") {
    return callCollective(interp, QvmpiCollectiveGather, args, nargout);
}

DEFMETHOD_DLD(labAllGather, interp, args, nargout, R"(-*- texinfo -*-
@deftypefn {} {@var{c} =} labAllGather (@var{x})
Gather every lab's @var{x} on every lab into a 1-by-@code{numlabs} cell,
element @var{k} from lab @var{k}.

@example
@group
sizes = cell2mat (labAllGather (numel (localPart)));
@end group
@end example
@seealso{labGather, labAllReduce}
@end deftypefn)") {
    return callCollective(interp, QvmpiCollectiveAllGather, args, nargout);
}

DEFMETHOD_DLD(labScatter, interp, args, nargout, R"(-*- texinfo -*-
@deftypefn  {} {@var{x} =} labScatter (@var{c})
@deftypefnx {} {@var{x} =} labScatter (@var{c}, @var{root})
Scatter lab @var{root}'s cell @var{c} (default root 1) over the labs:
element @var{k} goes to lab @var{k}.  On the root @var{c} holds one element per lab; on the other
labs @var{c} is not read (pass @code{[]}).

@example
@group
if (labindex () == 1)
  parts = num2cell (1:numlabs ());
else
  parts = [];
endif
mine = labScatter (parts);    # labindex () on every lab
@end group
@end example
@seealso{labGather, labBroadcast}
@end deftypefn)") {
    // On labs other than the root the argument is still wrapped and passed like any other; leaving
    // it unread is up to the gateway.
    return callCollective(interp, QvmpiCollectiveScatter, args, nargout);
}

// --- host profiler and features ---------------------------------------------------------------

DEFMETHOD_DLD(mpiprofile, interp, args, nargout, R"(-*- texinfo -*-
@deftypefn  {} {@var{info} =} mpiprofile ("info")
@deftypefnx {} {} mpiprofile ("clear")
@deftypefnx {} {} mpiprofile ("reset")
The profiler's message-passing records of this lab.

Records are collected while the gateway logs to the profiler
(@code{mpigateway ("logprof")}): one per send, receive, barrier,
broadcast and send-receive.  @qcode{"clear"} and @qcode{"reset"} drop
them (the gateway resets at every session end).

@qcode{"info"} returns a struct with @code{numlabs}, the number of labs
in WORLD, and @code{messages}, a struct array with one element per record:
@code{bytesSent}, @code{destination}, @code{bytesReceived}, @code{source},
@code{waitTime} and @code{elapsedTime} (seconds).  Labs are lab indices
(1 to @code{numlabs}); -1 means none and -2 any lab.  A broadcast is
recorded on its root with destination -2 (every other lab) and source -1,
on the other labs with the root as source; broadcast and barrier records
carry no byte counts.

@example
@group
mpiInit ();
mpigateway ("logprof");
if (labindex () == 1)
  labSend (ones (1, 1000), 2);
elseif (labindex () == 2)
  x = labReceive (1);
endif
info = mpiprofile ("info");
printf ("%d records, %d bytes received\n", numel (info.messages),
        sum ([info.messages.bytesReceived]));
@end group
@end example
@seealso{mpigateway}
@end deftypefn)") {
    // This function answers from the module's own records and calls none of the helpers above, so
    // it takes the lock itself. It does not load the gateway and can be called before mpiInit.
    interp.mlock();
    // The count is tested first, so that args(0) is looked at only when there is exactly one
    // argument.
    if (args.length() != 1 || !args(0).is_string()) {
        raise("kelmor:octave:mpiprofile", "mpiprofile takes one option: 'info', 'clear' or 'reset'");
    }
    const std::string option = args(0).string_value();
    // Options are compared exactly, including case: "Info" ends in the unknown-option error below.
    if (option == "reset" || option == "clear") {
        // Checked before anything is dropped, so that a call rejected for asking for an output
        // does not cost the user the records.
        if (nargout > 0) kyErrMsg(kyTooManyOutputs);
        qvhostsupport::clearProfilerRecords();
        return octave_value_list();
    }
    if (option != "info") {
        raise("kelmor:octave:mpiprofile",
              format("Unknown mpiprofile option '%s': use 'info', 'clear' or 'reset'", option.c_str()));
    }
    // A local vector, so the number of records stays fixed while the cells are sized and filled.
    const std::vector<qvhostsupport::ProfilerRecord> records = qvhostsupport::profilerRecords();
    const octave_idx_type count = octave_idx_type(records.size());
    // Octave keeps a struct array by field, so each field gets one cell row with an element per
    // record, and element i of every row belongs to record i. Without records the rows are 1-by-0
    // and messages becomes an empty struct array that still has all its fields.
    Cell bytesSent(1, count), destination(1, count), bytesReceived(1, count), source(1, count), waitTime(1, count),
        elapsedTime(1, count);
    for (octave_idx_type i = 0; i < count; ++i) {
        const qvhostsupport::ProfilerRecord& record = records[std::size_t(i)];
        bytesSent(i) = double(record.bytesSent);
        // The recorded number is not shown as it is: shownLab turns it into the form the help text
        // promises, a lab index or one of the negative marks. The source below needs the same
        // step.
        destination(i) = double(qvhostsupport::shownLab(record.destination));
        bytesReceived(i) = double(record.bytesReceived);
        source(i) = double(qvhostsupport::shownLab(record.source));
        waitTime(i) = record.waitTime;
        elapsedTime(i) = record.elapsedTime;
    }
    // Has the same 1-by-count dimensions as the cells, as a field can be assigned only if its cell
    // matches the map.
    octave_map messages(dim_vector(1, count));
    messages.assign("bytesSent", bytesSent);
    messages.assign("destination", destination);
    messages.assign("bytesReceived", bytesReceived);
    messages.assign("source", source);
    messages.assign("waitTime", waitTime);
    messages.assign("elapsedTime", elapsedTime);
    // A scalar map, so that info is one struct whose messages field holds the whole struct array,
    // and not an array of structs with one message each.
    octave_scalar_map info;
    info.assign("messages", messages);
    // Yields no value when the number of labs cannot be told; the field is then set to an empty
    // matrix, so info has a numlabs field in either case.
    const std::optional<int> numLabs =
        qvhostsupport::profilerNumLabs(qvhostsupport::registeredNumLabsFunction(), mpiInitialized());
    info.assign("numlabs", numLabs ? octave_value(double(*numLabs)) : octave_value(Matrix()));
    return octave_value(info);
}

DEFMETHOD_DLD(qvmpiFeature, interp, args, nargout, R"(-*- texinfo -*-
@deftypefn  {} {@var{names} =} qvmpiFeature ()
@deftypefnx {} {@var{value} =} qvmpiFeature (@var{name})
@deftypefnx {} {} qvmpiFeature (@var{name}, @var{value})
The integer features the gateway registered with Octave.

Without arguments, a cell row of their names; with @var{name} (a string),
its value; with an integer @var{value}, sets it.  The gateway registers
them at @code{mpiInit}; a value set lasts until it is set again.  An
unknown name raises "kelmor:octave:unknownFeature".

@table @asis
@item "MpiWaitTimeoutInSeconds" (default 0: no limit)
With deadlock detection on (@code{mpigateway ("dddon")}), a wait that has
not completed after this many seconds ends with "No communication
completed within N seconds during @dots{}" and the lab becomes idle, as
after a deadlock, so its partners are released too.  Read at every wait.
@item "MpiPollTimeInMillis" (default 1000)
After this long a polling receive wait sleeps 1 ms per round instead of
busy-polling.
@item "MpiPreserveProfileDataAcrossSessions" (default 0)
Nonzero keeps the profiler's data (@code{mpiprofile}) across session
starts.
@item "MPIDetailedLogging" (default 0)
1: the message log also shows when each header arrived.
@end table

The environment variables QVMPI_MPI_LIBRARY and QVMPI_MPI_EXTRA_LIBRARIES
choose the MPI library (@code{help kelmor.mpiLibConf}); QVMPI_GATEWAY_LIBRARY
names the gateway the module loads.

@example
@group
mpiInit ();
qvmpiFeature ("MpiWaitTimeoutInSeconds", 10);
qvmpiFeature ("MPIDetailedLogging", 1);
mpigateway ("logstdout");
mpigateway ("logon");
@end group
@end example
@seealso{mpigateway}
@end deftypefn)") {
    // Like mpiprofile, this takes its own lock and does not load the gateway. Before the gateway
    // has registered its features the list is whatever is registered so far, and an unregistered
    // name counts as unknown.
    interp.mlock();
    if (args.length() > 2) kyErrMsg(kyTooManyInputs);
    if (args.length() == 0) {
        const std::vector<std::string> names = qvhostsupport::featureNames();
        // One row, with a column per name; when nothing is registered it is a 1-by-0 cell.
        Cell list(1, octave_idx_type(names.size()));
        for (std::size_t i = 0; i < names.size(); ++i) list(octave_idx_type(i)) = names[i];
        return octave_value(list);
    }
    if (!args(0).is_string()) raise("kelmor:octave:badFeature", "The feature name must be a string");
    const std::string name = args(0).string_value();
    // Two arguments set a feature and one reads it. More than two were refused above, so no other
    // count reaches this point.
    if (args.length() == 2) {
        if (nargout > 0) kyErrMsg(kyTooManyOutputs);
        // Wrapped as the gateway's array type to use the same integer test and conversion that
        // gateway code uses on its arguments.
        kyArray_tag value(args(1));
        // Tested before the conversion in the next step, and before the name is looked up: a bad
        // value for an unknown name is reported as a bad value.
        if (!kyIsIntScalar(&value)) raise("kelmor:octave:badFeature", "The feature value must be an integer");
        // setFeature reports by its result whether the name exists, so setting never creates a new
        // feature and a misspelt name is noticed.
        if (!qvhostsupport::setFeature(name, kyGetScalarInt(&value))) {
            raise("kelmor:octave:unknownFeature", format("Unknown feature '%s'", name.c_str()));
        }
        return octave_value_list();
    }
    // An optional, because every integer can be a real setting: 0 is the default of several
    // features and must not be mistaken for an unknown name.
    const std::optional<int> value = qvhostsupport::featureValue(name);
    if (!value) raise("kelmor:octave:unknownFeature", format("Unknown feature '%s'", name.c_str()));
    return octave_value(double(*value));
}
