## Every lab function with values of every class: point to point with the
## actual source and tag, any source and any tag, probe, broadcast,
## send-receive and barrier.
function t_classes ()
  values = qvtest_values ();
  count = rows (values);
  me = labindex ();
  n = numlabs ();

  ## Lab 1 sends every value to all other labs, each with its own tag.
  if (me == 1)
    for i = 1:count
      labSend (values{i,2}, 2:n, i);
    endfor
  else
    for i = 1:count
      [x, source, tag] = labReceive (1, i);
      qvtest_same (x, values{i,2}, "labReceive of %s", values{i,1});
      qvtest_check (isequal (source, 1) && isequal (tag, i), "labReceive of %s: source %g tag %g",
                    values{i,1}, source, tag);
    endfor
  endif
  labBarrier ();

  ## Any source, any tag: the actual source and tag come back as doubles.
  if (me == 1)
    seen = false (1, n);
    for k = 2:n
      [x, source, tag] = labReceive ();
      qvtest_check (isa (source, "double") && isa (tag, "double"), "actual source and tag are doubles");
      qvtest_check (tag == 100 + source, "any tag: tag %g from lab %g", tag, source);
      qvtest_same (x, sprintf ("from %d", source), "any source: data from lab %g", source);
      seen(source) = true;
    endfor
    qvtest_check (all (seen(2:n)), "a message arrived from every lab");
  else
    labSend (sprintf ("from %d", me), 1, 100 + me);
  endif
  labBarrier ();
  if (me == 1)
    x = labReceive ("anything");   # text beginning with "any" is any source
    qvtest_check (isequal (x, 42), "receive from 'anything'");
  elseif (me == 2)
    labSend (42, 1);
  endif
  labBarrier ();

  ## Probe: nothing waiting, then a message from lab 2 with tag 7.
  if (me == 1)
    [waiting, source, tag] = labProbe (2, 7);
    qvtest_check (islogical (waiting) && ! waiting, "probe with nothing waiting is false");
    qvtest_same (source, zeros (0, 0), "probe source with nothing waiting");
    qvtest_same (tag, zeros (0, 0), "probe tag with nothing waiting");
  endif
  labBarrier ();
  if (me == 2)
    labSend (int8 (5), 1, 7);
  elseif (me == 1)
    while (! labProbe (2, 7))
      pause (0.01);
    endwhile
    [waiting, source, tag] = labProbe ();
    qvtest_check (waiting && source == 2 && tag == 7, "probe of any: %d %g %g", waiting, source, tag);
    qvtest_check (! labProbe (2, 8), "probe with another tag is false");
    qvtest_same (labReceive (2, 7), int8 (5), "the probed message");
  endif
  labBarrier ();

  ## Broadcast of every value from the last lab.
  for i = 1:count
    if (me == n)
      x = labBroadcast (n, values{i,2});
    else
      x = labBroadcast (n);
    endif
    qvtest_same (x, values{i,2}, "labBroadcast of %s", values{i,1});
  endfor

  ## Send-receive round the ring, and to oneself without communication.
  right = mod (me, n) + 1;
  left = mod (me - 2, n) + 1;
  for i = 1:count
    x = labSendReceive (right, left, values{i,2}, i);
    qvtest_same (x, values{i,2}, "labSendReceive of %s", values{i,1});
  endfor
  qvtest_same (labSendReceive (me, me, {me}), {me}, "labSendReceive to oneself");
  x = labSendReceive (right, left, me * 10);
  qvtest_check (x == left * 10, "labSendReceive ring carries each lab's own value");
  labBarrier ();
endfunction
