## Refused calls: each raises one Octave error with the gateway's identifier
## and text, caught with try/catch; the labs stay usable afterwards.
function t_refusals ()
  me = labindex ();
  n = numlabs ();
  other = mod (me, n) + 1;     # another lab, or this lab on a single lab
  beyond = n + 1;

  ## The tag upper bound is the MPI implementation's: read it from the
  ## refusal of a tag that is certainly too large, then test both sides.
  try
    labSend (1, other, 2^31 - 1);
    upper = NaN;
  catch err
    upper = str2double (regexp (err.message, '<= tag <= (\d+)$', "tokens", "once"){1});
  end_try_catch
  qvtest_check (upper >= 32767, "the tag upper bound is read from MPI (%g)", upper);
  tagText = @(tag) sprintf ("The tag value %d is invalid - valid tags are in the range 0 <= tag <= %d", tag, upper);

  ## Columns: call, identifier, message, whether it applies on this job.
  cases = {
    @() labSend (1), "kelmor:minrhs", "Not enough input arguments.", true
    @() qvtest_outputs (1, @labSend, 1, other), "kelmor:maxlhs", "Too many output arguments.", true
    @() labSend (1, other, 0, 4), "kelmor:maxrhs", "Too many input arguments.", true
    @() labSend (1, "a"), "kelmor:labSend:sendfailed", "labSend destination must be a vector of numeric values", true
    @() labSend (1, beyond), "kelmor:labSend:baddestination", ...
        sprintf("Destination %d is out of range (valid range: 1 <= destination <= %d)", beyond, n), true
    @() labSend (1, 0), "kelmor:labSend:baddestination", ...
        sprintf("Destination -1 is out of range (valid range: 1 <= destination <= %d)", n), true
    @() labSend (1, [beyond, me]), "kelmor:labSend:baddestination", ...
        sprintf("Destination %d is out of range (valid range: 1 <= destination <= %d)", beyond, n), true
    @() labSend (1, me), "kelmor:labSend:baddestination", ...
        sprintf("Destination (%d) is same as source, would cause deadlock", me), true
    @() labSend (1, other, -1), "kelmor:labFcns:invalidtag", tagText(-1), n > 1
    @() labSend (1, other, upper + 1), "kelmor:labFcns:invalidtag", tagText(upper + 1), n > 1
    @() labSend (1, other, 1.5), "kelmor:labFcns:invalidtag", "Tag value must be an integer", n > 1
    @() labReceive ("an"), "kelmor:labFcns:invalidsource", ...
        "The source for receive or probe must be either an integer or the string 'any'", true
    @() labReceive ([]), "kelmor:labFcns:invalidsource", ...
        "The source for receive or probe must be either an integer or the string 'any'", true
    @() labReceive (0), "kelmor:labFcns:invalidsource", "The source for receive or probe must be an integer >= 1", true
    @() labReceive ("x", -5), "kelmor:labFcns:invalidtag", tagText(-5), true
    @() labReceive (me), "kelmor:labFcns:woulddeadlock", "Attempt to receive would cause deadlock: source == labindex", true
    @() labProbe (me), "kelmor:labFcns:woulddeadlock", "Attempt to probe would cause deadlock: source == labindex", true
    @() labReceive (beyond), "kelmor:labFcns:invalidsource", ...
        sprintf("Source %d is out of range (valid range: 1 <= source <= %d)", beyond, n), n > 1
    @() labReceive (), "kelmor:labFcns:woulddeadlock", "Attempt to receive would cause deadlock: numlabs == 1", n == 1
    @() labProbe ("any"), "kelmor:labFcns:woulddeadlock", "Attempt to probe would cause deadlock: numlabs == 1", n == 1
    @() labReceive (1, 2, 3), "kelmor:maxrhs", "Too many input arguments.", true
    @() qvtest_outputs (4, @labReceive), "kelmor:maxlhs", "Too many output arguments.", true
    @() labSendReceive (1.5, other, 1), "kelmor:labSendReceive:badLab", ...
        "Destination for labSendReceive must be a scalar integer or []", true
    @() labSendReceive (other, "x", 1), "kelmor:labSendReceive:badLab", ...
        "Source for labSendReceive must be a scalar integer or []", true
    @() labSendReceive (1.5, "x", 1), "kelmor:labSendReceive:badLab", ...
        "Destination for labSendReceive must be a scalar integer or []", true
    @() labSendReceive (other, -1, 1), "kelmor:labFcns:invalidsource", ...
        sprintf("Source -2 is out of range (valid range: 1 <= source <= %d)", n), n > 1
    @() labSendReceive ([], me, 1), "kelmor:labFcns:woulddeadlock", ...
        "Attempt to receive (as part of labSendReceive) would cause deadlock: source == labindex", true
    @() labSendReceive (other, beyond, 1), "kelmor:labFcns:invalidsource", ...
        sprintf("Source %d is out of range (valid range: 1 <= source <= %d)", beyond, n), n > 1
    @() labSendReceive (beyond, [], 1), "kelmor:labSend:baddestination", ...
        sprintf("Destination %d is out of range (valid range: 1 <= destination <= %d)", beyond, n), true
    @() labSendReceive (other, other, 1, -3), "kelmor:labFcns:invalidtag", tagText(-3), true
    @() labBroadcast (1.5), "kelmor:labBroadcast:broadcastfailed", "Broadcast sender lab must be an integer value", true
    @() labBroadcast (beyond), "kelmor:labBroadcast:invalidroot", ...
        sprintf("Broadcast sender lab %d is out of range (valid range: 1 <= root <= %d)", beyond, n), true
    @() labBroadcast (me), "kelmor:minrhs", "Not enough input arguments.", true
    @() labBroadcast (), "kelmor:minrhs", "Not enough input arguments.", true
    @() mpigateway (), "kelmor:mpigateway:badarg", "The first argument to mpigateway must be a char array", true
    @() mpigateway (3), "kelmor:mpigateway:badarg", "The first argument to mpigateway must be a char array", true
    @() mpigateway ("dddo"), "kelmor:mpigateway:badarg", 'UNKNOWN command "dddo" supplied to mpigateway', true
    @() mpigateway ("logpro"), "kelmor:mpigateway:badarg", 'UNKNOWN command "logpro" supplied to mpigateway', true
    @() mpigateway ("logfname"), "kelmor:mpigateway:badarg", "Unexpected arguments when setting logging to a file", true
    @() mpigateway ("servaccept", "port", "x"), "kelmor:mpigateway:openportfailed", ...
        "Invalid arguments for MPI communicator manipulation", true
    @() mpigateway ("clientconn", "port", 2, 4), "kelmor:mpigateway:openportfailed", ...
        "Invalid arguments for MPI communicator manipulation", true
    @() mpigateway ("desiredlabordering", 1:n, 2), "kelmor:maxrhs", "Too many input arguments.", true
    @() mpigateway ("desiredlabordering"), "kelmor:minrhs", "Not enough input arguments.", true
    @() mpiCommManip (1), "kelmor:comms:badType", "The first argument to mpiCommManip must be an action string", true
    @() mpiCommManip ("query"), "kelmor:comms:badArgs", 'Unrecognised action: "query"', true
    @() mpiCommManip ("queryStateX"), "kelmor:comms:badArgs", 'Unrecognised action: "queryStateX"', true
    @() mpiCommManip ("select", 1), "kelmor:comms:badType", "Parameter must be of type uint64", true
    @() mpiCommManip ("select", "nobody"), "kelmor:comms:badHandle", ...
        'You asked for an invalid communicator set by name "nobody".', true
    @() mpiCommManip ("select", uint64(3)), "kelmor:comms:badHandle", ...
        "You asked for the NULL communicator set. That is not allowed.", true
    @() mpiCommManip ("isNull", uint64(999)), "kelmor:comms:badHandle", "You asked for an invalid communicator set.", true
    @() mpiCommManip ("free", uint64(999)), "kelmor:comms:badArgs", "You supplied an invalid communicator key: 999", true
    @() mpiCommManip ("split", 1), "kelmor:minrhs", "Not enough input arguments.", true
    @() mpiCommManip ("split", 1, 2, 3), "kelmor:maxrhs", "Too many input arguments.", true
    @() mpiCommManip ("split", 1.5, 0), "kelmor:comms:badArgs", ...
        "mpiCommManip( 'split' ) requires two integers: color and key", true
    @() mpiInit ("libmpich.so.12"), "kelmor:mpigateway:badarg", ...
        "mpiInit was called with a specific implementation library when MPI was already initialized. ", true
    @() qvtest_outputs (1, @mpiInit), "kelmor:maxlhs", "Too many output arguments.", true
    @() mpiInit (1, 2), "kelmor:maxrhs", "Too many input arguments.", true
    @() mpiFinalize (1), "kelmor:maxrhs", "Too many input arguments.", true
    @() numlabs (1), "kelmor:maxrhs", "Too many input arguments.", true
    @() kelmor.mpiLibConf (""), "kelmor:mpiLibConf:badInput", ...
        "kelmor.mpiLibConf: the MPI implementation library must be given as a non-empty string", true
  };
  for i = 1:rows (cases)
    if (cases{i,4})
      qvtest_error (cases{i,1}, cases{i,2}, cases{i,3}, sprintf ("case %d, %s", i, func2str (cases{i,1})));
    endif
  endfor

  ## The largest tag passes; after all refusals the labs still communicate.
  if (n > 1)
    x = labSendReceive (other, mod (me - 2, n) + 1, me, upper);
    qvtest_check (x == mod (me - 2, n) + 1, "a send-receive with the largest tag");
  endif
  labBarrier ();
endfunction
