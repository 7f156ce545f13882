## Sessions, kelmor.mpiLibConf, the host profiler, the command window, host
## features, and a module that survives `clear functions` mid-job.
function t_lifecycle ()
  me = labindex ();
  n = numlabs ();
  other = mod (me, n) + 1;

  ## kelmor.mpiLibConf: defaults, the environment and the argument.
  saved = {getenv("QVMPI_MPI_LIBRARY"), getenv("QVMPI_MPI_EXTRA_LIBRARIES")};
  unsetenv ("QVMPI_MPI_LIBRARY");
  unsetenv ("QVMPI_MPI_EXTRA_LIBRARIES");
  [library, extras] = kelmor.mpiLibConf ();
  qvtest_same (library, "libmpich.so.12", "default MPI library");
  qvtest_same (extras, cell (1, 0), "no extra libraries by default");
  setenv ("QVMPI_MPI_LIBRARY", "libother.so.1");
  setenv ("QVMPI_MPI_EXTRA_LIBRARIES", "liba.so::/opt/libb.so:");
  [library, extras] = kelmor.mpiLibConf ();
  qvtest_same (library, "libother.so.1", "QVMPI_MPI_LIBRARY");
  qvtest_same (extras, {"liba.so", "/opt/libb.so"}, "QVMPI_MPI_EXTRA_LIBRARIES, empty names skipped");
  qvtest_same (kelmor.mpiLibConf ("libmine.so"), "libmine.so", "the argument wins");
  for i = 1:2
    names = {"QVMPI_MPI_LIBRARY", "QVMPI_MPI_EXTRA_LIBRARIES"};
    if (isempty (saved{i}))
      unsetenv (names{i});
    else
      setenv (names{i}, saved{i});
    endif
  endfor

  ## Before any session the profiler's view knows the labs from MPI.
  qvtest_same (mpiprofile ("info").numlabs, n, "numlabs after mpiInit alone");

  ## A session: the profiler is prepared and collects message records.
  mpiParallelSessionStart ();
  qvtest_same (mpiprofile ("info").numlabs, n, "the profiler knows the number of labs");
  qvtest_same (numel (mpiprofile ("info").messages), 0, "a session starts with no records");
  mpigateway ("logprof");
  if (n > 1)
    x = labSendReceive (other, mod (me - 2, n) + 1, zeros (1, 100));
    qvtest_same (x, zeros (1, 100), "send-receive while profiling");
    messages = mpiprofile ("info").messages;
    ## The byte counts include the header message as well as the 800 data bytes.
    qvtest_check (numel (messages) == 1 && messages(1).bytesSent >= 800 && messages(1).bytesSent < 2000 ...
                  && messages(1).bytesReceived == messages(1).bytesSent && messages(1).destination == other ...
                  && messages(1).source == mod (me - 2, n) + 1, "one send-receive record each way, lab indices");
  endif
  labBarrier ();
  qvtest_check (numel (mpiprofile ("info").messages) == (n > 1) + 1, "a barrier record");
  ## A broadcast (its records carry no byte counts): the root sent to every
  ## other lab, the others received from it.
  x = labBroadcast (1, zeros (1, 100));
  b = mpiprofile ("info").messages(end);
  if (me == 1)
    qvtest_check (b.destination == -2 && b.source == -1, "the root's broadcast record: sent to every other lab");
  else
    qvtest_check (b.destination == -1 && b.source == 1, "a broadcast record: received from the root");
  endif
  mpiParallelSessionEnd ();
  qvtest_same (numel (mpiprofile ("info").messages), 0, "the session end resets the profiler");
  qvtest_error (@() mpiCommManip ("select", "world"), "kelmor:comms:badHandle",
                "You asked for the NULL communicator set. That is not allowed.", "WORLD between sessions");

  ## A user set present at a session start is dropped with a warning line.
  mpiParallelSessionStart ();
  group = mpiCommManip ("split", 0, me);
  printed = evalc ("mpiParallelSessionStart ()");
  qvtest_same (printed, "Warning: non-default communicators being destroyed\n", "dropped set warning");
  qvtest_same (mpiCommManip ("isValid", group), false, "the user set is gone");

  ## The message log in the command window, and the feature that formats it.
  mpigateway ("logcmdwindow");
  mpigateway ("logon");
  printed = evalc ("labBarrier ()");
  mpigateway ("logoff");
  qvtest_check (! isempty (printed) && strncmp (printed, sprintf ("%3d:", me), 4),
                "log lines in the command window: '%s'", printed);
  qvtest_check (any (strcmp (qvmpiFeature (), "MPIDetailedLogging")), "the logger registered its feature");
  qvtest_same (qvmpiFeature ("MPIDetailedLogging"), 0, "detailed logging is off by default");
  qvmpiFeature ("MPIDetailedLogging", 1);
  qvtest_same (qvmpiFeature ("MPIDetailedLogging"), 1, "setting a feature");
  qvmpiFeature ("MPIDetailedLogging", 0);
  ## The gateway's settings are features too, each with its initial value.
  settings = {"MpiPollTimeInMillis", 1000; "MpiPreserveProfileDataAcrossSessions", 0; "MpiWaitTimeoutInSeconds", 0};
  for k = 1:rows (settings)
    qvtest_same (qvmpiFeature (settings{k, 1}), settings{k, 2}, sprintf ("initial %s", settings{k, 1}));
  endfor
  qvtest_error (@() qvmpiFeature ("NoSuchFeature"), "kelmor:octave:unknownFeature",
                "Unknown feature 'NoSuchFeature'", "an unknown feature");

  ## A message left over when the idle state ends is discarded with a warning.
  if (n > 1)
    mpigateway ("dddon");
    if (me == 2)
      labSend ("left over", 1, 11);
    endif
    labBarrier ();
    mpigateway ("setidle");
    printed = evalc ("mpigateway ('setrunning')");
    if (me == 1)
      qvtest_same (printed, "Warning: An incoming message was discarded from lab 2 (tag: 11)\n", "discard warning");
    endif
    qvtest_check (! labProbe (), "nothing is left waiting");
    mpigateway ("dddoff");
  endif

  ## The module stays loaded (locked) when functions are cleared mid-job.
  clear functions;
  qvtest_same (numlabs (), n, "numlabs after clear functions");
  qvtest_same (labBroadcast (1, {"still", "here"}), {"still", "here"}, "broadcast after clear functions");
  mpiParallelSessionEnd ();
endfunction
