## Every lab writes its lines in pieces, as Octave's printf does with several
## arguments, and the launcher's arguments come back through argv().
args = argv ();
mpiInit ();
me = labindex ();
if (numel (args) > 0 && strcmp (args{1}, "log"))
  mpigateway ("logstdout");
  mpigateway ("logon");
  if (me == 1)
    labSend (42, 2, 7);
  elseif (me == 2)
    labReceive (1, 7);
  endif
  mpigateway ("logoff");
  mpiFinalize ();
  return;
endif
if (numel (args) > 0 && strcmp (args{1}, "env"))
  printf ("env %s\n", getenv ("QVTEST_LAUNCHER_WORD"));
  mpiFinalize ();
  return;
endif
printf ("args");
printf (" %s", args{:});
printf ("\n");
for k = 1:200
  printf ("lab %d ", me);
  fflush (stdout);
  printf ("line %d\n", k);
endfor
fprintf (stderr, "lab %d to stderr\n", me);
if (numel (args) > 0 && strcmp (args{1}, "fail") && me == 2)
  error ("qvtest:launcher", "lab 2 fails on purpose");
endif
mpiFinalize ();
