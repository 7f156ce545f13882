## Waits in the gateway for ever (lab 1 receives, lab 2 waits in the barrier,
## a mismatch no detection sees), for run_sigterm_test.sh to end with
## SIGTERM. mode is "dddon" or "dddoff". Each lab announces that it is about
## to wait with a file in QVTEST_READY_DIR.
function qvtest_wait_in_gateway (mode)
  mpiInit ();
  mpigateway (mode);
  me = labindex ();
  fclose (fopen (fullfile (getenv ("QVTEST_READY_DIR"), sprintf ("ready%d", me)), "w"));
  if (me == 1)
    labReceive (2, 1);
  else
    labBarrier ();
  endif
  printf ("lab %d: the wait ended\n", me);
endfunction
