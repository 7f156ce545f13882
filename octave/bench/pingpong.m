## Ping-pong between labs 1 and 2 through the Octave lab functions: the
## one-way time (half the round trip, microseconds, median of 7 rounds) of
## a double row (raw data), an int64 row and a 1-by-4 cell of double rows
## (both serialised), with deadlock detection off (blocking) and on
## (polling); and, first, the interpreter's own floor: the same loop making
## the same number of calls (two per one-way trip) to a trivial built-in.
## Complex double rows are serialised too: "complex" holds integral values
## (which Octave saves in a narrower type), "complex-frac" fractions (saved
## as doubles). Before the ping-pong, lab 1 times a lab function call that
## does almost nothing (labProbe finding no message) against a built-in of
## the same arity (bitand), interleaved: the difference is what the module
## and the gateway add to a call. Run on two labs:
##   mpiexec.mpich -n 2 octave-cli --no-history -p BUILD/octave/qvmpi pingpong.m
1;

## Two calls of a trivial built-in per iteration, as a one-way trip makes two
## lab function calls (a send on one lab, a receive on the other).
function usec = builtin_floor (value, iterations)
  me = labindex ();
  labBarrier ();
  start = tic ();
  for i = 1:iterations
    if (me == 1)
      n = numel (value);
      n = numel (value);
    else
      n = numel (value);
      n = numel (value);
    endif
  endfor
  usec = toc (start) * 1e6 / iterations;
endfunction

## Microseconds per call of labProbe (2, 5), which finds no message, or of
## the built-in bitand (2, 5).
function usec = call_loop (is_lab_function, n)
  start = tic ();
  if (is_lab_function)
    for i = 1:n
      y = labProbe (2, 5);
    endfor
  else
    for i = 1:n
      y = bitand (2, 5);
    endfor
  endif
  usec = toc (start) * 1e6 / n;
endfunction

addpath (fileparts (mfilename ("fullpath")));  # pingpong_trips.m
mpiInit ();
if (numlabs () != 2)
  error ("pingpong.m runs on two labs");
endif
sizes = [8, 1024, 65536, 2^20, 16 * 2^20, 64 * 2^20];
kinds = {"double", @(bytes) zeros(1, bytes / 8);
         "int64", @(bytes) zeros(1, bytes / 8, "int64");
         "cell", @(bytes) num2cell(zeros(4, max(bytes / 32, 1)), 2)';
         "complex", @(bytes) complex(zeros(1, max(bytes / 16, 1)), ones(1, max(bytes / 16, 1)));
         "complex-frac", @(bytes) complex((1:max(bytes / 16, 1)) / 3, 0.5)};
modes = {"blocking", "dddoff"; "polling", "dddon"};
if (labindex () == 1)
  calls = zeros (2, 15);
  for r = 1:columns (calls)
    calls(1,r) = call_loop (false, 20000);
    calls(2,r) = call_loop (true, 20000);
  endfor
  printf ("per call: bitand (2, 5) %.3f usec, labProbe (2, 5) %.3f usec, difference %.3f usec (median of %d rounds)\n",
          median (calls(1,:)), median (calls(2,:)), median (calls(2,:) - calls(1,:)), columns (calls));
endif
labBarrier ();
if (labindex () == 1)
  printf ("%-12s %-9s %12s %14s %10s\n", "value", "method", "bytes", "one-way usec", "GB/s");
endif
rounds = zeros (1, 7);
for r = 1:numel (rounds)
  rounds(r) = builtin_floor (1, 1000);
endfor
if (labindex () == 1)
  printf ("%-12s %-9s %12d %14.2f %10s\n", "numel", "builtin", 8, median (rounds), "-");
endif
for k = 1:rows (kinds)
  for m = 1:rows (modes)
    mpigateway (modes{m,2});
    for bytes = sizes
      value = kinds{k,2}(bytes);
      ## 256 MiB a round, at least 4 and at most 1000 trips, after a round
      ## to warm up: the first trips of a size take new blocks, whose pages
      ## fault in, and a lab's times settle only after a few hundred trips.
      iterations = min (1000, max (4, floor (256 * 2^20 / max (bytes, 4096))));
      pingpong_trips (value, iterations);
      rounds = zeros (1, 7);
      for r = 1:numel (rounds)
        rounds(r) = pingpong_trips (value, iterations);
      endfor
      usec = median (rounds);
      if (labindex () == 1)
        printf ("%-12s %-9s %12d %14.2f %10.3f\n", kinds{k,1}, modes{m,1}, bytes, usec, bytes / usec / 1e3);
      endif
    endfor
  endfor
endfor
mpigateway ("dddoff");
mpiFinalize ();
