## qvtest_run (NAME): runs the test function NAME on this lab between
## mpiInit and mpiFinalize, prints every failed check and a summary line,
## and exits with status 1 when any check failed. An error that escapes the
## test aborts the whole job, so that no lab is left waiting for it. Tests
## whose names begin with t_init call mpiInit themselves.
function qvtest_run (name)
  global QVTEST_FAILURES QVTEST_CHECKS
  QVTEST_FAILURES = {};
  QVTEST_CHECKS = 0;
  lab = "?";
  index = 0;
  try
    if (strncmp (name, "t_init", 6))
      feval (name);
      index = labindex ();
      lab = sprintf ("%d/%d", index, numlabs ());
    else
      mpiInit ();
      index = labindex ();
      lab = sprintf ("%d/%d", index, numlabs ());
      feval (name);
    endif
  catch err
    printf ("FAIL [lab %s] %s: uncaught error %s: %s\n", lab, name, err.identifier, err.message);
    for frame = reshape (err.stack, 1, [])
      printf ("FAIL [lab %s]   at %s line %d\n", lab, frame.name, frame.line);
    endfor
    fflush (stdout);
    mpigateway ("abort");
    exit (2);
  end_try_catch
  ## One write per report, so that the lines of several labs do not mix.
  report = "";
  for i = 1:numel (QVTEST_FAILURES)
    report = [report, sprintf("FAIL [lab %s] %s: %s\n", lab, name, QVTEST_FAILURES{i})];
  endfor
  report = [report, sprintf("qvtest: lab %s %s: %d checks, %d failed\n", lab, name, QVTEST_CHECKS, ...
                            numel (QVTEST_FAILURES))];
  fputs (stdout, report);
  fflush (stdout);
  ## The launcher script reads each lab's verdict from its own file: the
  ## output of several labs may interleave.
  directory = getenv ("QVTEST_RESULT_DIR");
  if (! isempty (directory))
    fid = fopen (fullfile (directory, sprintf ("lab%d", index)), "w");
    fprintf (fid, "%s %d %d\n", name, QVTEST_CHECKS, numel (QVTEST_FAILURES));
    fclose (fid);
  endif
  mpiFinalize ();
  exit (numel (QVTEST_FAILURES) > 0);
endfunction
