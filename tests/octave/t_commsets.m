## Lab communicator sets through mpiCommManip: query, names, split into
## groups with a key order, select, communicate within a group, free.
function t_commsets ()
  me = labindex ();
  n = numlabs ();
  world = mpiCommManip ("queryState");
  qvtest_same (world, uint64 (1), "the default set is WORLD");
  qvtest_same (mpiCommManip ("QUERYSTATE"), uint64 (1), "actions ignore case");
  qvtest_same (mpiCommManip ("isValid", "World"), true, "'World' names a set");
  qvtest_same (mpiCommManip ("isValid", "selfish"), true, "'selfish' names SELF");
  qvtest_same (mpiCommManip ("isValid", "nobody"), false, "'nobody' names no set");
  qvtest_same (mpiCommManip ("isValid", 3), false, "a double is no handle");
  qvtest_same (mpiCommManip ("isValid", uint64 (3)), true, "NULL is a valid handle");
  qvtest_same (mpiCommManip ("isNull", uint64 (3)), true, "NULL has no communicator");
  qvtest_same (mpiCommManip ("isNull", world), false, "WORLD has a communicator");
  qvtest_same (mpiCommManip ("debug"), uint64 ([1 2 3]), "the sets after mpiInit");
  printed = evalc ("mpiCommManip ('debug')");
  qvtest_same (printed, sprintf ("1: %d/%d\n2: 0/1\n3: -1/0\n", me - 1, n), "debug prints every set");

  ## Odd and even labs form two groups, each ordered by descending lab index.
  color = mod (me - 1, 2);
  members = find (mod ((1:n) - 1, 2) == color);
  order = fliplr (members);
  group = mpiCommManip ("split", color, -me);
  qvtest_check (isa (group, "uint64") && group > 3, "split gives a new handle");
  qvtest_same (mpiCommManip ("queryState"), world, "split leaves the default set alone");
  previous = mpiCommManip ("select", group);
  qvtest_same (previous, world, "select returns the previous default");
  qvtest_same (numlabs (), numel (members), "numlabs within the group");
  qvtest_same (labindex (), find (order == me), "labindex within the group follows the key");
  qvtest_same (labBroadcast (1, me * 100), order(1) * 100, "broadcast within the group from its first lab");
  if (numel (members) > 1)
    k = labindex ();
    m = numlabs ();
    x = labSendReceive (mod (k, m) + 1, mod (k - 2, m) + 1, {me});
    qvtest_same (x, {order(mod (k - 2, m) + 1)}, "send-receive round the group");
  endif
  labBarrier ();
  qvtest_error (@() mpiCommManip ("free", group), "kelmor:comms:badDeletion",
                "Cannot delete the current default communicators set", "free the current default");
  mpiCommManip ("select", previous);
  qvtest_same (numlabs (), n, "WORLD selected again");
  qvtest_error (@() mpiCommManip ("free", uint64 (2)), "kelmor:comms:badDeletion",
                "Cannot delete WORLD, SELF or NULL communicators set", "free SELF");
  mpiCommManip ("free", group);
  qvtest_same (mpiCommManip ("isValid", group), false, "a freed handle is invalid");
  qvtest_error (@() mpiCommManip ("free", group), "kelmor:comms:badArgs",
                sprintf ("You supplied an invalid communicator key: %d", group), "free twice");

  ## A negative color leaves a lab out: it gets the NULL handle.
  rest = mpiCommManip ("split", ifelse_color (me == 1), 0);
  if (me == 1)
    qvtest_same (rest, uint64 (3), "a lab left out of a split gets NULL");
  else
    mpiCommManip ("select", rest);
    qvtest_same (numlabs (), n - 1, "the labs that stayed in");
    labBarrier ();
    mpiCommManip ("select", "world");
    mpiCommManip ("free", rest);
  endif

  ## SELF: one lab on its own.
  mpiCommManip ("select", "self");
  qvtest_same ([numlabs(), labindex()], [1 1], "SELF has one lab");
  qvtest_error (@() labReceive (), "kelmor:labFcns:woulddeadlock",
                "Attempt to receive would cause deadlock: numlabs == 1", "receive on SELF");
  mpiCommManip ("select", "world");
  labBarrier ();
endfunction

function color = ifelse_color (isLeftOut)
  color = 0;
  if (isLeftOut)
    color = -1;
  endif
endfunction
