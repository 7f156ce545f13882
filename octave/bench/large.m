## The large double rows of the Octave ping-pong, measured exactly as the
## reference host's ping-pong in labbench measures them (pt2pt, op
## pingpong-double), so that the two compare figure for figure: the same
## sizes (1, 4, 16 and 64 MiB), the same trips per batch (4 MiB a batch, at
## least one trip), the same rounds (15 up to 1 MiB, 9 up to 16 MiB, 5
## above), the same trips (pingpong_trips.m), and the blocking and polling
## batches interleaved in the same order (one unkept batch of each first,
## then every round starts one contender later). Prints, on lab 1, one line
## per size and method set: "double METHOD BYTES USEC" (one-way time in
## microseconds, the median of the rounds). Run on two labs:
##   mpiexec.mpich -n 2 octave-cli --no-history -p BUILD/octave/qvmpi large.m
## compare_large.sh runs it alternately with labbench and prints the ratios.
1;

addpath (fileparts (mfilename ("fullpath")));  # pingpong_trips.m
mpiInit ();
if (numlabs () != 2)
  error ("large.m runs on two labs");
endif
modes = {"blocking", "dddoff"; "polling", "dddon"};
for bytes = 2 .^ [20, 22, 24, 26]
  iterations = max (1, min (1000, floor (4 * 2^20 / bytes)));
  if (bytes <= 2^20)
    rounds = 15;
  elseif (bytes <= 16 * 2^20)
    rounds = 9;
  else
    rounds = 5;
  endif
  value = zeros (1, bytes / 8);
  figures = zeros (rows (modes), rounds);
  for m = 1:rows (modes)
    mpigateway (modes{m,2});
    pingpong_trips (value, iterations);
  endfor
  for r = 1:rounds
    for k = 0:rows (modes) - 1
      m = mod (k + r - 1, rows (modes)) + 1;
      mpigateway (modes{m,2});
      figures(m,r) = pingpong_trips (value, iterations);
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
