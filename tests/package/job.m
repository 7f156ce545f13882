## A 2-lab job run from installed files: a value round the ring, the help
## of the installed functions, and their demo blocks.
mpiInit ();
me = labindex ();
n = numlabs ();
got = labSendReceive (mod (me, n) + 1, mod (me - 2, n) + 1, me * 10);
text = evalc ("help labSend");
has_demo = ! isempty (nthargout (2, @test, "labSend", "grabdemo"));
printf ("lab %d of %d got %d help %d demo %d\n", me, n, got, ! isempty (strfind (text, "@seealso")) || ! isempty (strfind (text, "See also")), has_demo);
mpiFinalize ();
