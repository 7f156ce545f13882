## Ping-pong between labs 1 and 2 through the Octave lab functions: the
## one-way time (half the round trip, microseconds, median of 7 rounds) of
## a double row (raw data), an int64 row and a 1-by-4 cell of double rows
## (both serialised), with deadlock detection off (blocking) and on
## (polling); and, first, the interpreter's own floor: the same loop making
## the same number of calls (two per one-way trip) to a trivial built-in.
## A complex double row is serialised too. Run on two labs:
##   mpiexec.mpich -n 2 octave-cli --no-history -p BUILD/octave/qvmpi pingpong.m
1;

function usec = pingpong_once (value, iterations)
  me = labindex ();
  labBarrier ();
  start = tic ();
  for i = 1:iterations
    if (me == 1)
      labSend (value, 2);
      value = labReceive (2);
    else
      value = labReceive (1);
      labSend (value, 1);
    endif
  endfor
  usec = toc (start) * 1e6 / iterations / 2;
endfunction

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

mpiInit ();
if (numlabs () != 2)
  error ("pingpong.m runs on two labs");
endif
sizes = [8, 1024, 65536, 2^20, 16 * 2^20, 64 * 2^20];
kinds = {"double", @(bytes) zeros(1, bytes / 8);
         "int64", @(bytes) zeros(1, bytes / 8, "int64");
         "cell", @(bytes) num2cell(zeros(4, max(bytes / 32, 1)), 2)';
         "complex", @(bytes) complex(zeros(1, max(bytes / 16, 1)), ones(1, max(bytes / 16, 1)))};
modes = {"blocking", "dddoff"; "polling", "dddon"};
if (labindex () == 1)
  printf ("%-8s %-9s %12s %14s %10s\n", "value", "method", "bytes", "one-way usec", "GB/s");
endif
rounds = zeros (1, 7);
for r = 1:numel (rounds)
  rounds(r) = builtin_floor (1, 1000);
endfor
if (labindex () == 1)
  printf ("%-8s %-9s %12d %14.2f %10s\n", "numel", "builtin", 8, median (rounds), "-");
endif
for k = 1:rows (kinds)
  for m = 1:rows (modes)
    mpigateway (modes{m,2});
    for bytes = sizes
      value = kinds{k,2}(bytes);
      ## Enough iterations that the first ones (whose new blocks fault in) do
      ## not count; at least 4.
      iterations = min (1000, max (4, floor (32 * 2^20 / max (bytes, 4096))));
      pingpong_once (value, 1);   # warm up
      rounds = zeros (1, 7);
      for r = 1:numel (rounds)
        rounds(r) = pingpong_once (value, iterations);
      endfor
      usec = median (rounds);
      if (labindex () == 1)
        printf ("%-8s %-9s %12d %14.2f %10.3f\n", kinds{k,1}, modes{m,1}, bytes, usec, bytes / usec / 1e3);
      endif
    endfor
  endfor
endfor
mpigateway ("dddoff");
mpiFinalize ();
