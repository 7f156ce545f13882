## usec = pingpong_trips (value, iterations): the one-way time in
## microseconds (half the round trip) of ITERATIONS round trips of VALUE
## between labs 1 and 2, timed on lab 1 after a barrier. Lab 1 sends the
## same value each time and receives the reply as a new array; lab 2 sends
## back what it received (the reference host's ping-pong in labbench does
## the same). The benchmark scripts beside this file call it.
function usec = pingpong_trips (value, iterations)
  me = labindex ();
  labBarrier ();
  start = tic ();
  for i = 1:iterations
    if (me == 1)
      labSend (value, 2);
      back = labReceive (2);
    else
      got = labReceive (1);
      labSend (got, 1);
    endif
  endfor
  usec = toc (start) * 1e6 / iterations / 2;
endfunction
