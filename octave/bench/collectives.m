## The array collectives through the Octave lab functions: labAllReduce sum
## of a double row at 8 B, 64 KiB and 8 MiB, and labGather of a 64 KiB row to
## lab 1, with deadlock detection off (blocking) and on (polling). Each
## figure is the slowest lab's time per call (microseconds, median of 7
## rounds). Run on any number of labs:
##   mpiexec.mpich -n 4 octave-cli --no-history -p BUILD/octave/qvmpi collectives.m
1;

function usec = timed (f, iterations)
  labBarrier ();
  start = tic ();
  for i = 1:iterations
    f ();
  endfor
  usec = labAllReduce (toc (start) * 1e6 / iterations, "max");
endfunction

mpiInit ();
cases = {"allreduce-sum", 8, @(x) labAllReduce (x, "sum");
         "allreduce-sum", 65536, @(x) labAllReduce (x, "sum");
         "allreduce-sum", 8 * 2^20, @(x) labAllReduce (x, "sum");
         "gather", 65536, @(x) labGather (x, 1)};
modes = {"blocking", "dddoff"; "polling", "dddon"};
if (labindex () == 1)
  printf ("%-14s %-9s %5s %12s %12s %10s\n", "operation", "method", "labs", "bytes", "usec", "GB/s");
endif
for c = 1:rows (cases)
  [name, bytes, op] = cases{c, :};
  x = rand (1, bytes / 8);
  iterations = min (1000, max (2, floor (4 * 2^20 / max (bytes, 4096))));
  for m = 1:rows (modes)
    mpigateway (modes{m, 2});
    timed (@() op (x), 1);   # warm up
    rounds = zeros (1, 7);
    for r = 1:numel (rounds)
      rounds(r) = timed (@() op (x), iterations);
    endfor
    usec = median (rounds);
    if (labindex () == 1)
      printf ("%-14s %-9s %5d %12d %12.2f %10.3f\n", name, modes{m, 1}, numlabs (), bytes, usec, bytes / usec / 1e3);
    endif
  endfor
  mpigateway ("dddoff");
endfor
mpiFinalize ();
