## Gateway warnings go through Octave's warning mechanism: a failed unload of
## the MPI library at mpiFinalize (dlclose made to fail by a preloaded shim)
## warns with its identifier on lab 1, and warning ('off', id) silences it on
## lab 2.
function t_warnings ()
  id = "kelmor:mpigateway:errorunloading";
  me = labindex ();
  labBarrier ();
  if (me == 2)
    warning ("off", id);
  endif
  lastwarn ("", "");
  setenv ("QVTEST_FAIL_DLCLOSE", "1");
  printed = evalc ("mpiFinalize ()");
  unsetenv ("QVTEST_FAIL_DLCLOSE");
  [message, identifier] = lastwarn ();
  if (me == 1)
    qvtest_same (identifier, id, "the warning's identifier");
    qvtest_check (strncmp (message, "Error unloading a library: ", 27), "the warning's text '%s'", message);
    qvtest_check (! isempty (strfind (printed, "warning: Error unloading a library: ")),
                  "the warning is shown: '%s'", printed);
  else
    qvtest_same (identifier, "", "a warning switched off is not raised");
    qvtest_same (printed, "", "a warning switched off is not shown");
  endif
endfunction
