## A user interrupt (SIGINT, as Ctrl-C sends) during a polling wait ends the
## wait with the "User interrupt detected" error, caught like any error; the
## lab becomes idle, its partner's wait breaks off, and both recover.
function t_interrupt ()
  me = labindex ();
  mpigateway ("dddon");
  labBarrier ();
  if (me == 1)
    system (sprintf ("sleep 1; kill -INT %d", getpid ()), false, "async");
    try
      labReceive (2, 9);
      qvtest_check (false, "the interrupt did not end the wait");
    catch err
      qvtest_check (strcmp (err.identifier, "kelmor:labFcns:comminterrupted"), "interrupt identifier '%s'",
                    err.identifier);
      qvtest_check (strcmp (err.message, ["A communication mismatch error was encountered:\n", ...
                                          "User interrupt detected during receiving from lab 2 (tag: 9)"]),
                    "interrupt message '%s'", err.message);
    end_try_catch
    ## The interrupt became that error: Octave does not interrupt this code.
    pause (0.5);
    qvtest_check (true, "code after the interrupt runs");
  else
    ## Lab 2 waits for lab 1 only after lab 1 was interrupted (not before:
    ## two labs waiting for each other would be a deadlock).
    pause (3);
    try
      labReceive (1, 9);
      qvtest_check (false, "the wait for an idle lab did not break off");
    catch err
      qvtest_check (strcmp (err.message, ["A communication mismatch error was encountered:\n", ...
                                          "The other lab became idle during receiving from lab 1 (tag: 9)"]),
                    "idle partner message '%s'", err.message);
    end_try_catch
  endif
  mpigateway ("setidle");
  mpigateway ("setrunning");
  qvtest_same (labSendReceive (3 - me, 3 - me, me), 3 - me, "send-receive after recovery");

  ## Ctrl-C in a broadcast whose root does not come: caught like the
  ## receive's; the root, coming later, finds the other lab idle.
  if (me == 2)
    system (sprintf ("sleep 1; kill -INT %d", getpid ()), false, "async");
    qvtest_error (@() labBroadcast (1), "kelmor:labFcns:comminterrupted",
                  "A communication mismatch error was encountered:\nUser interrupt detected during a call to labBroadcast",
                  "interrupted broadcast");
  else
    pause (3);
    qvtest_error (@() labBroadcast (1, magic (40)), "kelmor:labFcns:comminterrupted",
                  "A communication mismatch error was encountered:\nThe other lab became idle during a call to labBroadcast",
                  "broadcast from a root whose partner is idle");
  endif
  mpigateway ("setidle");
  mpigateway ("setrunning");
  qvtest_same (labBroadcast (2, {me, "after recovery"}), {2, "after recovery"}, "broadcast after recovery");
  mpigateway ("dddoff");
  labBarrier ();
endfunction
