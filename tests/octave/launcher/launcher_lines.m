## Every lab writes its lines in pieces, as Octave's printf does with several
## arguments, and the launcher's arguments come back through argv().
args = argv ();
mpiInit ();
me = labindex ();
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
