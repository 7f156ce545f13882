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
#include "octave/detail/octave_host.hpp"
#include "qvmpi/gateway.hpp"

namespace {

using qvoctave::format;
using qvoctave::raise;

const char* const kDefaultGatewayLibrary = "libqvmpi.so";

// Marks this module global and never unloaded.
void pinModule() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&pinModule), &info) == 0 || info.dli_fname == nullptr) {
        raise("kelmor:octave:gatewayNotLoaded", "Cannot find the file of the QvMPI Octave module");
    }
    if (dlopen(info.dli_fname, RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE | RTLD_NOLOAD) == nullptr) {
        const char* text = dlerror();
        raise("kelmor:octave:gatewayNotLoaded",
              format("Cannot make the QvMPI Octave module global: %s", text != nullptr ? text : "dlopen failed"));
    }
}

void* gatewayLibrary = nullptr;  // the gateway, once loaded; never closed

const kyGatewayFcn* builtinFunctions() {
    static const kyGatewayFcn* table = nullptr;
    if (table != nullptr) return table;
    pinModule();
    const char* configured = std::getenv("QVMPI_GATEWAY_LIBRARY");
    const char* name = configured != nullptr && *configured != '\0' ? configured : kDefaultGatewayLibrary;
    dlerror();
    void* gateway = dlopen(name, RTLD_NOW | RTLD_GLOBAL);
    if (gateway == nullptr) {
        const char* text = dlerror();
        raise("kelmor:octave:gatewayNotLoaded", format("Cannot load the QvMPI gateway library '%s': %s", name,
                                                       text != nullptr ? text : "dlopen failed"));
    }
    auto query = reinterpret_cast<const kyGatewayFcn* (*)()>(dlsym(gateway, "QueryZNFcns_libqvmpi"));
    if (query == nullptr) {
        raise("kelmor:octave:gatewayNotLoaded",
              format("The library '%s' is not the QvMPI gateway: QueryZNFcns_libqvmpi is missing", name));
    }
    table = query();
    gatewayLibrary = gateway;
    return table;
}

// The gateway's array collectives (an extension table beside the built-ins).
const kyGatewayFcn* collectiveFunctions() {
    static const kyGatewayFcn* table = nullptr;
    if (table != nullptr) return table;
    builtinFunctions();
    auto query = reinterpret_cast<const kyGatewayFcn* (*)()>(dlsym(gatewayLibrary, "QueryCollectiveFcns_libqvmpi"));
    if (query == nullptr) {
        raise("kelmor:octave:gatewayNotLoaded",
              "The QvMPI gateway offers no array collectives: QueryCollectiveFcns_libqvmpi is missing");
    }
    table = query();
    return table;
}

const mpiFunctionsTag& labFunctions() {
    const mpiFunctionsTag* functions = qvoctave::registeredLabFunctions();
    if (functions == nullptr) raise("kelmor:octave:notInitialized", "MPI is not initialized: call mpiInit first");
    return *functions;
}

// Output slots of one gateway call; arrays not handed to Octave are destroyed.
class OutputSlots {
public:
    explicit OutputSlots(int count) : slots_(std::size_t(count), nullptr) {}
    ~OutputSlots() {
        for (kyArray* array : slots_) kyDestroyArray(array);
    }
    OutputSlots(const OutputSlots&) = delete;
    OutputSlots& operator=(const OutputSlots&) = delete;

    kyArray** data() { return slots_.data(); }
    octave_value_list take() {
        octave_value_list results;
        for (std::size_t i = 0; i < slots_.size() && slots_[i] != nullptr; ++i) {
            results(octave_idx_type(i)) = qvoctave::takeArray(slots_[i]);
            slots_[i] = nullptr;
        }
        return results;
    }

private:
    std::vector<kyArray*> slots_;
};

octave_value_list callGateway(kyGatewayFcn function, const octave_value_list& args, int nargout) {
    std::vector<std::unique_ptr<kyArray_tag>> inputs;
    std::vector<kyArray*> prhs;
    for (octave_idx_type i = 0; i < args.length(); ++i) {
        inputs.push_back(std::make_unique<kyArray_tag>(args(i)));
        prhs.push_back(inputs.back().get());
    }
    const int nlhs = std::max(nargout, 0);
    OutputSlots plhs(std::max(nlhs, 1));  // plhs[0] may be written even when no output is asked for
    qvoctave::takeInterruptSeenDuringWait();
    const qvoctave::GatewayCall inGateway;
    try {
        function(nlhs, plhs.data(), int(prhs.size()), prhs.data());
    } catch (...) {
        // A user interrupt seen by a wait has ended this call with an error;
        // Octave must not interrupt the code that handles it as well.
        if (qvoctave::takeInterruptSeenDuringWait()) octave_interrupt_state = 0;
        throw;
    }
    // A call that completed although the user interrupted it leaves the
    // interrupt to Octave, which acts on it at its next check.
    qvoctave::takeInterruptSeenDuringWait();
    return plhs.take();
}

octave_value_list callBuiltin(octave::interpreter& interp, QvmpiBuiltin which, const octave_value_list& args,
                              int nargout) {
    interp.mlock();
    return callGateway(builtinFunctions()[which], args, nargout);
}

octave_value_list callLabFunction(octave::interpreter& interp, kyGatewayFcn mpiFunctionsTag::*which,
                                  const octave_value_list& args, int nargout) {
    interp.mlock();
    return callGateway(labFunctions().*which, args, nargout);
}

octave_value_list callCollective(octave::interpreter& interp, QvmpiCollective which, const octave_value_list& args,
                                 int nargout) {
    interp.mlock();
    labFunctions();  // MPI must be initialised
    return callGateway(collectiveFunctions()[which], args, nargout);
}

octave_value callQuery(octave::interpreter& interp, int (*mpiFunctionsTag::*which)(), const octave_value_list& args,
                       int nargout) {
    interp.mlock();
    if (args.length() > 0) kyErrMsg(kyTooManyInputs);
    if (nargout > 1) kyErrMsg(kyTooManyOutputs);
    const qvoctave::GatewayCall inGateway;
    return octave_value(double((labFunctions().*which)()));
}

}  // namespace

// --- built-ins --------------------------------------------------------------------------

DEFMETHOD_DLD(mpiInit, interp, args, nargout, R"(-*- texinfo -*-
@deftypefn  {} {} mpiInit ()
@deftypefnx {} {} mpiInit (@var{library})
Initialise MPI for this lab: load the MPI implementation named by
@code{kelmor.mpiLibConf} (or @var{library}) and register the lab functions.
A second call without arguments does nothing.
@end deftypefn)") {
    return callBuiltin(interp, QvmpiBuiltinInit, args, nargout);
}

DEFMETHOD_DLD(mpiFinalize, interp, args, nargout, R"(-*- texinfo -*-
@deftypefn {} {} mpiFinalize ()
Finalise MPI and unload the MPI implementation; the lab functions are
unavailable until the next @code{mpiInit}.
@end deftypefn)") {
    return callBuiltin(interp, QvmpiBuiltinFinalize, args, nargout);
}

DEFMETHOD_DLD(mpiParallelSessionStart, interp, args, nargout, R"(-*- texinfo -*-
@deftypefn  {} {} mpiParallelSessionStart ()
@deftypefnx {} {} mpiParallelSessionStart (@var{library})
Initialise MPI as @code{mpiInit} does, then start a parallel session:
deadlock detection off, fresh lab communicator sets, profiler prepared.
@end deftypefn)") {
    return callBuiltin(interp, QvmpiBuiltinSessionStart, args, nargout);
}

DEFMETHOD_DLD(mpiParallelSessionEnd, interp, args, nargout, R"(-*- texinfo -*-
@deftypefn {} {} mpiParallelSessionEnd ()
End the parallel session started by @code{mpiParallelSessionStart}.
@end deftypefn)") {
    return callBuiltin(interp, QvmpiBuiltinSessionEnd, args, nargout);
}

DEFMETHOD_DLD(mpiCommManip, interp, args, nargout, R"(-*- texinfo -*-
@deftypefn {} {@var{result} =} mpiCommManip (@var{action}, @dots{})
Query, split, select and free lab communicator sets.  @var{action} is one of
'queryState', 'isValid', 'isNull', 'select', 'split', 'free' and 'debug';
sets are named by uint64 handles or by 'world' and 'self'.
@end deftypefn)") {
    return callBuiltin(interp, QvmpiBuiltinCommManip, args, nargout);
}

// --- lab functions ----------------------------------------------------------------------

DEFMETHOD_DLD(numlabs, interp, args, nargout, R"(-*- texinfo -*-
@deftypefn {} {@var{n} =} numlabs ()
Number of labs in the current lab communicator set.
@end deftypefn)") {
    return callQuery(interp, &mpiFunctionsTag::numlabs, args, nargout);
}

DEFMETHOD_DLD(labindex, interp, args, nargout, R"(-*- texinfo -*-
@deftypefn {} {@var{i} =} labindex ()
Index of this lab (1 to @code{numlabs}) in the current lab communicator set.
@end deftypefn)") {
    return callQuery(interp, &mpiFunctionsTag::labindex, args, nargout);
}

DEFMETHOD_DLD(labSend, interp, args, nargout, R"(-*- texinfo -*-
@deftypefn  {} {} labSend (@var{data}, @var{destinations})
@deftypefnx {} {} labSend (@var{data}, @var{destinations}, @var{tag})
Send @var{data} (any value) to each lab in @var{destinations}.
@end deftypefn)") {
    return callLabFunction(interp, &mpiFunctionsTag::labSend, args, nargout);
}

DEFMETHOD_DLD(labReceive, interp, args, nargout, R"(-*- texinfo -*-
@deftypefn  {} {[@var{data}, @var{source}, @var{tag}] =} labReceive ()
@deftypefnx {} {[@dots{}] =} labReceive (@var{source})
@deftypefnx {} {[@dots{}] =} labReceive (@var{source}, @var{tag})
Receive a value from @var{source} (a lab index or 'any') with @var{tag}.
@end deftypefn)") {
    return callLabFunction(interp, &mpiFunctionsTag::labReceive, args, nargout);
}

DEFMETHOD_DLD(labSendReceive, interp, args, nargout, R"(-*- texinfo -*-
@deftypefn  {} {@var{received} =} labSendReceive (@var{destination}, @var{source}, @var{data})
@deftypefnx {} {@var{received} =} labSendReceive (@var{destination}, @var{source}, @var{data}, @var{tag})
Send @var{data} to @var{destination} and receive from @var{source} at once.
@end deftypefn)") {
    return callLabFunction(interp, &mpiFunctionsTag::labSendReceive, args, nargout);
}

DEFMETHOD_DLD(labProbe, interp, args, nargout, R"(-*- texinfo -*-
@deftypefn  {} {[@var{waiting}, @var{source}, @var{tag}] =} labProbe ()
@deftypefnx {} {[@dots{}] =} labProbe (@var{source})
@deftypefnx {} {[@dots{}] =} labProbe (@var{source}, @var{tag})
Whether a message from @var{source} with @var{tag} is waiting.
@end deftypefn)") {
    return callLabFunction(interp, &mpiFunctionsTag::labProbe, args, nargout);
}

DEFMETHOD_DLD(labBroadcast, interp, args, nargout, R"(-*- texinfo -*-
@deftypefn  {} {@var{data} =} labBroadcast (@var{root}, @var{data})
@deftypefnx {} {@var{data} =} labBroadcast (@var{root})
Broadcast @var{data} from lab @var{root} to every lab.
@end deftypefn)") {
    return callLabFunction(interp, &mpiFunctionsTag::labBroadcast, args, nargout);
}

DEFMETHOD_DLD(labBarrier, interp, args, nargout, R"(-*- texinfo -*-
@deftypefn {} {} labBarrier ()
Wait until every lab has reached the barrier.
@end deftypefn)") {
    return callLabFunction(interp, &mpiFunctionsTag::labBarrier, args, nargout);
}

DEFMETHOD_DLD(mpigateway, interp, args, nargout, R"(-*- texinfo -*-
@deftypefn {} {@var{result} =} mpigateway (@var{command}, @dots{})
Control the gateway: 'dddon', 'dddoff', 'setidle', 'setrunning', 'logon',
'logoff', 'logprof', 'logfname', 'logstdout', 'logcmdwindow',
'desiredlabordering', 'openport', 'servaccept', 'clientconn', 'progress'
and 'abort'.
@end deftypefn)") {
    return callLabFunction(interp, &mpiFunctionsTag::mpigateway, args, nargout);
}

// --- array collectives (an extension of the gateway) -----------------------------------

DEFMETHOD_DLD(labReduce, interp, args, nargout, R"(-*- texinfo -*-
@deftypefn  {} {@var{y} =} labReduce (@var{x}, @var{op})
@deftypefnx {} {@var{y} =} labReduce (@var{x}, @var{op}, @var{root})
Combine every lab's @var{x} with @var{op} and return the result on lab
@var{root} (default 1); the other labs get @code{[]}.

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
data moves.  The raw numeric elements of real and complex arrays move
through MPI's own collectives.

@example
@group
total = labReduce (labindex (), 'sum', 1);    # numlabs*(numlabs+1)/2 on lab 1
names = labReduce (@{sprintf('lab %d', labindex ())@}, @@(a, b) [a, b]);
@end group
@end example
@seealso{labAllReduce, labGather, labBroadcast}
@end deftypefn)") {
    return callCollective(interp, QvmpiCollectiveReduce, args, nargout);
}

DEFMETHOD_DLD(labAllReduce, interp, args, nargout, R"(-*- texinfo -*-
@deftypefn {} {@var{y} =} labAllReduce (@var{x}, @var{op})
Combine every lab's @var{x} with @var{op} and return the result on every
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
Collect every lab's @var{x} on lab @var{root} (default 1) as a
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
Collect every lab's @var{x} on every lab as a 1-by-@code{numlabs} cell,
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
Hand element @var{k} of lab @var{root}'s cell @var{c} (default root 1) to
lab @var{k}.  On the root @var{c} holds one element per lab; on the other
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
    return callCollective(interp, QvmpiCollectiveScatter, args, nargout);
}

// --- host profiler and features ---------------------------------------------------------------

DEFMETHOD_DLD(mpiprofile, interp, args, nargout, R"(-*- texinfo -*-
@deftypefn  {} {} mpiprofile ('reset')
@deftypefnx {} {} mpiprofile ('clear')
@deftypefnx {} {@var{info} =} mpiprofile ('info')
The host profiler's message-passing records, collected while the gateway
logs to the profiler (@code{mpigateway ('logprof')}).  'reset' and 'clear'
drop them; 'info' returns a struct with the field @code{messages} (one
element per record: bytesSent, destination, bytesReceived, source, waitTime,
elapsedTime; labs as 0-based ranks, -1 none, -2 any) and @code{numlabs}.
@end deftypefn)") {
    interp.mlock();
    if (args.length() != 1 || !args(0).is_string()) {
        raise("kelmor:octave:mpiprofile", "mpiprofile takes one option: 'info', 'clear' or 'reset'");
    }
    const std::string option = args(0).string_value();
    if (option == "reset" || option == "clear") {
        if (nargout > 0) kyErrMsg(kyTooManyOutputs);
        qvoctave::clearProfilerRecords();
        return octave_value_list();
    }
    if (option != "info") {
        raise("kelmor:octave:mpiprofile",
              format("Unknown mpiprofile option '%s': use 'info', 'clear' or 'reset'", option.c_str()));
    }
    const std::vector<qvoctave::MessagePassingRecord> records = qvoctave::profilerRecords();
    const octave_idx_type count = octave_idx_type(records.size());
    Cell bytesSent(1, count), destination(1, count), bytesReceived(1, count), source(1, count), waitTime(1, count),
        elapsedTime(1, count);
    for (octave_idx_type i = 0; i < count; ++i) {
        const qvoctave::MessagePassingRecord& record = records[std::size_t(i)];
        bytesSent(i) = record.bytesSent;
        destination(i) = double(record.destination);
        bytesReceived(i) = record.bytesReceived;
        source(i) = double(record.source);
        waitTime(i) = record.waitTime;
        elapsedTime(i) = record.elapsedTime;
    }
    octave_map messages(dim_vector(1, count));
    messages.assign("bytesSent", bytesSent);
    messages.assign("destination", destination);
    messages.assign("bytesReceived", bytesReceived);
    messages.assign("source", source);
    messages.assign("waitTime", waitTime);
    messages.assign("elapsedTime", elapsedTime);
    octave_scalar_map info;
    info.assign("messages", messages);
    int (*numLabs)() = qvoctave::profilerNumLabsFunction();
    info.assign("numlabs", numLabs != nullptr ? octave_value(double(numLabs())) : octave_value(Matrix()));
    return octave_value(info);
}

DEFMETHOD_DLD(qvmpiFeature, interp, args, nargout, R"(-*- texinfo -*-
@deftypefn  {} {@var{names} =} qvmpiFeature ()
@deftypefnx {} {@var{value} =} qvmpiFeature (@var{name})
@deftypefnx {} {} qvmpiFeature (@var{name}, @var{value})
The integer features the gateway registered with its host (for example
'MPIDetailedLogging'): list them, read one or set one.
@end deftypefn)") {
    interp.mlock();
    if (args.length() > 2) kyErrMsg(kyTooManyInputs);
    if (args.length() == 0) {
        const std::vector<std::string> names = qvhostsupport::featureNames();
        Cell list(1, octave_idx_type(names.size()));
        for (std::size_t i = 0; i < names.size(); ++i) list(octave_idx_type(i)) = names[i];
        return octave_value(list);
    }
    if (!args(0).is_string()) raise("kelmor:octave:badFeature", "The feature name must be a string");
    const std::string name = args(0).string_value();
    if (args.length() == 2) {
        if (nargout > 0) kyErrMsg(kyTooManyOutputs);
        kyArray_tag value(args(1));
        if (!kyIsIntScalar(&value)) raise("kelmor:octave:badFeature", "The feature value must be an integer");
        if (!qvhostsupport::setFeature(name, kyGetScalarInt(&value))) {
            raise("kelmor:octave:unknownFeature", format("Unknown feature '%s'", name.c_str()));
        }
        return octave_value_list();
    }
    const std::optional<int> value = qvhostsupport::featureValue(name);
    if (!value) raise("kelmor:octave:unknownFeature", format("Unknown feature '%s'", name.c_str()));
    return octave_value(double(*value));
}
