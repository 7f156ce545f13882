## With deadlock detection on, a cycle of receives is detected and raised on
## every lab; the labs are then idle, refuse to communicate, and work again
## after 'setidle' and 'setrunning' on all of them.
function t_deadlock ()
  me = labindex ();
  n = numlabs ();
  right = mod (me, n) + 1;
  left = mod (me - 2, n) + 1;
  mpigateway ("dddon");
  labBarrier ();

  ## Every lab receives from its right neighbour: nobody sends.
  try
    labReceive (right, 5);
    qvtest_check (false, "the deadlock was not detected");
  catch err
    qvtest_check (strcmp (err.identifier, "kelmor:labFcns:comminterrupted"), "deadlock identifier '%s'",
                  err.identifier);
    ## Labs that detect the cycle report it; a lab whose partner became
    ## idle first reports that instead.
    expected = @(cause) sprintf (["A communication mismatch error was encountered:\n", ...
                                  "%s during receiving from lab %d (tag: 5)"], cause, right);
    qvtest_check (any (strcmp (err.message, {expected("Deadlock detected"), expected("The other lab became idle")})),
                  "deadlock message '%s'", err.message);
  end_try_catch

  ## This lab is idle now: every communication is refused.
  qvtest_error (@() labSend (1, right), "kelmor:idleCheck", qvtest_idle_text (), "send on an idle lab");
  qvtest_error (@() labBarrier (), "kelmor:idleCheck", qvtest_idle_text (), "barrier on an idle lab");

  ## Recovery: every lab idle, then all running again.
  mpigateway ("setidle");
  mpigateway ("setrunning");
  x = labSendReceive (right, left, {me, "after recovery"});
  qvtest_same (x, {left, "after recovery"}, "send-receive after recovery");
  labBarrier ();

  ## A second cycle is detected as well, now in a barrier-free exchange.
  try
    labReceive (left);
    qvtest_check (false, "the second deadlock was not detected");
  catch err
    qvtest_check (strcmp (err.identifier, "kelmor:labFcns:comminterrupted"), "second deadlock identifier '%s'",
                  err.identifier);
    qvtest_check (! isempty (strfind (err.message, "any source")) || ! isempty (strfind (err.message, "lab ")),
                  "second deadlock message '%s'", err.message);
  end_try_catch
  mpigateway ("setidle");
  mpigateway ("setrunning");

  ## Labs that disagree on the broadcast root are all refused, and nothing
  ## is written: not the input, nor a variable sharing its data.
  x = (1:1000) * me;
  y = x;
  qvtest_error (@() labBroadcast (me, x), "kelmor:labFcns:rootmismatch",
                sprintf ("The labs called labBroadcast with different roots; this lab's root is lab %d", me),
                "broadcast roots that disagree");
  qvtest_same (y, (1:1000) * me, "a variable sharing the input's data");
  qvtest_same (labBroadcast (1, "agreed"), "agreed", "the labs still running");

  ## A receive against a barrier (whose first wait is a token send) is
  ## diagnosed on every lab well before the time limit set on lab 1, each
  ## lab naming what the labs it waits for are in.
  if (me == 1)
    qvmpiFeature ("MpiWaitTimeoutInSeconds", 5);
    t0 = tic ();
    qvtest_error (@() labReceive (2, 1), "kelmor:labFcns:comminterrupted",
                  ["A communication mismatch error was encountered:\n", ...
                   "Deadlock detected during labReceive: lab 2 is in labBarrier"],
                  "receive against a barrier");
    qvtest_check (toc (t0) < 2, "the verdict within 2 s");
    qvmpiFeature ("MpiWaitTimeoutInSeconds", 0);
  else
    qvtest_error (@() labBarrier (), "kelmor:labFcns:comminterrupted",
                  ["A communication mismatch error was encountered:\n", ...
                   "Deadlock detected during labBarrier: lab 1 is in labReceive"],
                  "barrier against a receive");
  endif
  mpigateway ("setidle");
  mpigateway ("setrunning");
  mpigateway ("dddoff");
  labBarrier ();
  qvtest_same (labBroadcast (1, "done"), "done", "broadcast with deadlock detection off again");
endfunction
