## usec = pingpong_trips (value, iterations)
## usec = pingpong_trips (value, iterations, untimed): the one-way time in
## microseconds (half the round trip) of ITERATIONS round trips of VALUE
## between labs 1 and 2, timed on lab 1 after a barrier and UNTIMED round
## trips (none by default). Lab 1 sends the same value each time and
## receives the reply as a new array; lab 2 sends back what it received (the
## reference host's ping-pong in labbench does the same). The benchmark
## scripts beside this file call it.
function usec = pingpong_trips (value, iterations, untimed)
  if (nargin < 3)
    untimed = 0;
  endif
  labBarrier ();
  trips (value, untimed);
  start = tic ();
  trips (value, iterations);
  usec = toc (start) * 1e6 / iterations / 2;
endfunction

function trips (value, count)
  if (labindex () == 1)
    for i = 1:count
      labSend (value, 2);
      back = labReceive (2);
    endfor
  else
    for i = 1:count
      got = labReceive (1);
      labSend (got, 1);
    endfor
  endif
endfunction
