## Every lab sends a struct to its right neighbour and receives one from its
## left; lab 1 collects a line from every lab and prints them (output of
## several labs would mix), then broadcasts a value to all.
##   mpiexec.mpich -n 3 octave-cli --no-history -p BUILD/octave/qvmpi ring.m
mpiInit ();
me = labindex ();
n = numlabs ();
right = mod (me, n) + 1;
left = mod (me - 2, n) + 1;
note = labSendReceive (right, left, struct ("from", me, "square", magic (me + 2)));
line = sprintf ("lab %d of %d got a %d-by-%d magic square from lab %d", me, n,
                rows (note.square), columns (note.square), note.from);
if (me == 1)
  lines = cell (1, n);
  lines{1} = line;
  for k = 2:n
    [text, source] = labReceive ("any", 1);
    lines{source} = text;
  endfor
  printf ("%s\n", lines{:});
  total = labBroadcast (1, sum (1:n));
else
  labSend (line, 1, 1);
  total = labBroadcast (1);
endif
labBarrier ();
if (me == 1)
  printf ("the labs' indices add up to %d\n", total);
endif
mpiFinalize ();
