## The large double rows of the Octave ping-pong, measured as the reference
## host's ping-pong in labbench measures them (pt2pt, op pingpong-double),
## so that the two compare figure for figure: the same sizes (1, 4, 16 and
## 64 MiB), the same batches (4 MiB of round trips, at least one, after one
## untimed round trip up to 16 MiB), the same rounds (150 at 1 MiB, 75 at
## 4 MiB, 45 at 16 MiB, 21 at 64 MiB), the same trips (pingpong_trips.m),
## and the blocking and polling batches in labbench's order for two
## contenders (one unkept batch of each first, then the two in turn, each
## round starting with the other). One difference is Octave's own: lab 1
## keeps its last received array until the next one has arrived (as
## `back = labReceive (2)` does), where labbench drops it just before the
## receive. Prints, on lab 1, one line per size and method set: "double
## METHOD BYTES USEC" (one-way time in microseconds, the median of the
## rounds). Run on two labs:
##   mpiexec.mpich -n 2 octave-cli --no-history -p BUILD/octave/qvmpi large.m
## compare_large.sh runs it alternately with labbench and prints the ratios.
1;

addpath (fileparts (mfilename ("fullpath")));  # pingpong_trips.m
mpiInit ();
if (numlabs () != 2)
  error ("large.m runs on two labs");
endif
modes = {"blocking", "dddoff"; "polling", "dddon"};
sizes = 2 .^ [20, 22, 24, 26];
rounds_of_size = [150, 75, 45, 21];
for s = 1:numel (sizes)
  bytes = sizes(s);
  rounds = rounds_of_size(s);
  iterations = max (1, min (1000, floor (4 * 2^20 / bytes)));
  untimed = double (bytes <= 16 * 2^20);
  value = zeros (1, bytes / 8);
  figures = zeros (rows (modes), rounds);
  for m = 1:rows (modes)
    mpigateway (modes{m,2});
    pingpong_trips (value, iterations, untimed);
  endfor
  for r = 1:rounds
    for k = 0:rows (modes) - 1
      m = mod (k + r - 1, rows (modes)) + 1;
      mpigateway (modes{m,2});
      figures(m,r) = pingpong_trips (value, iterations, untimed);
    endfor
  endfor
  if (labindex () == 1)
    for m = 1:rows (modes)
      printf ("double %s %d %.2f\n", modes{m,1}, bytes, median (figures(m,:)));
    endfor
  endif
endfor
mpigateway ("dddoff");
mpiFinalize ();
