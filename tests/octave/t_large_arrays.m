## Large arrays: once freed, the block of a received array is kept for the
## next array of about its size, so nothing of one transfer may show in the
## next, also after a receive that failed; received arrays copy on write
## like any other; and they outlive the module being unlocked and cleared.
function t_large_arrays ()
  me = labindex ();
  other = 3 - me;
  n = 2^18;   # 2 MiB of doubles
  ## Each array freed before the next arrives, of the same or a slightly
  ## smaller size, of classes on the raw path and serialised ones.
  makers = {@(k, m) k * 1000 + (1:m), @(k, m) single (k + (1:m)), @(k, m) int32 (-k * (1:m)), ...
            @(k, m) uint8 (mod (k + (1:m), 251)), @(k, m) mod (k + (1:m), 3) == 0, ...
            @(k, m) char (65 + mod (k + (1:m), 26)), @(k, m) complex (k + (1:m), -k), ...
            @(k, m) complex (single (k + (1:m) / 3), single (-k)), @(k, m) int64 (-k * (1:m)) * 2^40, ...
            @(k, m) {k + (1:m), "cell"}, @(k, m) struct ("a", {k + (1:m), "b"}, "c", int8 (k)), ...
            @(k, m) {{k + (1:m) / 7}, struct("s", single (1:m)), true(2, m / 2)}, @(k, m) num2cell (k + (1:m / 64))};
  sizes = [n, n, n - 1000, n - 4096, n];
  for c = 1:numel (makers)
    for k = 1:numel (sizes)
      if (me == 1)
        labSend (makers{c}(k, sizes(k)), 2, k);
      else
        x = labReceive (1, k);
        qvtest_same (x, makers{c}(k, sizes(k)), "maker %d, transfer %d, %d elements", c, k, sizes(k));
        clear x;
      endif
    endfor
  endfor

  ## A receive that fails once its stream has arrived (the object in it
  ## refuses to load) leaves its blocks to the next transfers, which arrive
  ## intact.
  if (me == 1)
    labSend ({QvTestFailLoad(), 7 * ones(1, n) / 3}, 2, 1);
    labSend (-(1:n), 2, 2);
    labSend ({(1:n) / 3, "after"}, 2, 3);
  else
    qvtest_error (@() labReceive (1, 1), "qvtest:failLoad", "this object refuses to load", "a failing load");
    qvtest_same (labReceive (1, 2), -(1:n), "raw data after a failed receive");
    qvtest_same (labReceive (1, 3), {(1:n) / 3, "after"}, "a serialised value after a failed receive");
  endif

  ## Arrays from 1 MiB up, and the 2 MiB stretches of memory around them,
  ## are moved into huge pages: an array sent, the small arrays made beside
  ## it and the arrays received keep their values, at sizes just around
  ## 1 MiB and across several stretches, of 8-byte and 4-byte elements.
  counts = [2^17 - 1, 2^17, 2^17 + 3, 3 * 2^18 + 5, 2^18 + 1];
  for k = 1:numel (counts)
    before = (1:k) * 3;
    big = (1:counts(k)) / 7 + k;
    if (k == numel (counts))
      big = single (big);
    endif
    after = int8 (1:k);
    if (me == 1)
      labSend (big, 2, 10 + k);
      qvtest_same (labReceive (2, 10 + k), -big, "%d elements sent back", counts(k));
    else
      x = labReceive (1, 10 + k);
      qvtest_same (x, big, "%d elements received", counts(k));
      labSend (-x, 1, 10 + k);
    endif
    qvtest_same (big(end), cast (counts(k) / 7 + k, class (big)), "%d elements: the array sent", counts(k));
    qvtest_same (big(1:3), cast ((1:3) / 7 + k, class (big)), "%d elements: the array sent", counts(k));
    qvtest_same (before, (1:k) * 3, "%d elements: the array made before", counts(k));
    qvtest_same (after, int8 (1:k), "%d elements: the array made after", counts(k));
  endfor

  ## Copy on write: a copy changed leaves the received array as it came,
  ## and the received array changed in place travels as changed.
  if (me == 1)
    labSend (1:n, 2);
    back = labReceive (2);
    qvtest_same (back, [-1, 2:n], "a received array changed in place and sent back");
  else
    x = labReceive (1);
    y = x;
    y(1) = 7;
    qvtest_same (x, 1:n, "the received array after its copy changed");
    qvtest_same (y, [7, 2:n], "the changed copy");
    x(1) = -1;
    qvtest_same (y, [7, 2:n], "the copy after the received array changed");
    labSend (x, 1);
  endif

  ## Unlocked and cleared, the module leaves received arrays intact, and
  ## freeing them afterwards is sound; it loads again on the next call.
  if (me == 2)
    x = labReceive (1);
  else
    labSend (3 * (1:n), 2);
  endif
  functions = {"mpiInit", "mpiFinalize", "mpiParallelSessionStart", "mpiParallelSessionEnd", "mpiCommManip", ...
               "numlabs", "labindex", "labSend", "labReceive", "labSendReceive", "labProbe", "labBroadcast", ...
               "labBarrier", "mpigateway", "labReduce", "labAllReduce", "labGather", "labAllGather", ...
               "labScatter", "mpiprofile", "qvmpiFeature"};
  for f = functions
    if (mislocked (f{1}))
      munlock (f{1});
    endif
  endfor
  clear functions;
  if (me == 2)
    y = x;
    y(end) = 0;
    qvtest_same (x, 3 * (1:n), "a received array after the module was cleared");
    qvtest_same (y, [3 * (1:n-1), 0], "its changed copy");
    clear x y;
  endif
  labBarrier ();
  if (me == 1)
    labSend (5 * (1:n), 2);
  else
    qvtest_same (labReceive (1), 5 * (1:n), "an array received after the module loaded again");
  endif
  labBarrier ();
endfunction
