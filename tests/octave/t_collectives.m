## The array collectives in Octave: every op, class and shape against the
## serial answer Octave's own arithmetic gives, function handles, gathers
## and scatters of mixed values, refusals on every lab, a split set, user
## messages left alone and Ctrl-C in the polling set.
function t_collectives ()
  me = labindex ();
  n = numlabs ();
  for polling = [false, true]
    if (polling)
      mpigateway ("dddon");
    endif
    labBarrier ();
    label = {"blocking", "polling"}{polling + 1};
    check_reductions (me, n, label);
    check_gathers (me, n, label);
    check_refusals (me, n, label);
    check_split_and_user_messages (me, n, label);
    check_failed_op (me, n, label);
    mpigateway ("dddoff");
    labBarrier ();
  endfor
  if (n >= 2)
    check_interrupt (me, n);
  endif
endfunction

## Lab k's value: integers that saturate the small classes within a few labs,
## each element's sign the same on every lab (so that Octave's step-by-step
## saturation and the exact answer agree), NaN now and then in floating
## classes.
function x = value_of (cls, cplx, sz, k)
  count = prod (sz);
  i = reshape (0:count-1, sz);
  sgn = 1 - 2 * mod (i, 2);
  switch (cls)
    case "logical"
      x = mod (i + k, 3) != 0;
    case {"double", "single"}
      v = sgn .* (k + 2 * i);
      v(mod (i + k, 4) == 0) = NaN;
      x = cast (v, cls);
      if (cplx)
        x = complex (x, cast (k - mod (i, 3), cls));
      endif
    case {"int64", "uint64"}
      x = cast (sgn, cls) .* cast (3000000000, cls) .* cast (k + i, cls);
    otherwise
      x = cast (sgn .* (40 + 20 * k + i), cls);
  endswitch
endfunction

function check_reductions (me, n, label)
  numeric = {"sum", "prod", "max", "min"};
  ## The serial answer: Octave's own reduction along a new last dimension
  ## that holds every lab's value (integers saturate as they go, max and
  ## min skip NaN, logical sums are doubles).
  ops = struct ("sum", @(v, d) sum (v, d, native_or_double (v)), "prod", @(v, d) prod (v, d, native_or_double (v)),
                "max", @(v, d) extreme (@max, v, d), "min", @(v, d) extreme (@min, v, d),
                "and", @(v, d) all (v, d), "or", @(v, d) any (v, d));
  cases = {"double", false, numeric; "single", false, numeric; "int8", false, numeric;
           "uint8", false, numeric; "int16", false, numeric; "uint16", false, numeric;
           "int32", false, numeric; "uint32", false, numeric; "int64", false, numeric;
           "uint64", false, numeric; "double", true, numeric; "single", true, numeric;
           "logical", false, {"and", "or", "max", "min", "sum", "prod"}};
  shapes = {[1 1], [1 7], [2 3 2], [0 3]};
  for c = 1:rows (cases)
    [cls, cplx, names] = cases{c, :};
    for o = 1:numel (names)
      for s = 1:numel (shapes)
        d = numel (shapes{s}) + 1;
        all_values = arrayfun (@(k) value_of (cls, cplx, shapes{s}, k), 1:n, "UniformOutput", false);
        expected = ops.(names{o}) (cat (d, all_values{:}), d);
        mine = value_of (cls, cplx, shapes{s}, me);
        what = sprintf ("%s: %s%s %s %s", label, cls, {"", " complex"}{cplx + 1}, mat2str (shapes{s}), names{o});
        got = labAllReduce (mine, names{o});
        same_values (got, expected, [what " allreduce"]);
        got = labReduce (mine, names{o}, n);
        if (me == n)
          same_values (got, expected, [what " reduce"]);
        else
          qvtest_same (got, [], [what " reduce elsewhere"]);
        endif
      endfor
    endfor
  endfor

  ## Function handles, on values of any class, in the labs' order.
  qvtest_same (labAllReduce ({me}, @(a, b) [a, b]), num2cell (1:n), "%s: cell concatenation", label);
  names = labReduce (struct ("lab", me), @(a, b) [a, b], 1);
  if (me == 1)
    qvtest_same ([names.lab], 1:n, "%s: struct array by handle", label);
  endif
  qvtest_same (labAllReduce (sprintf ("%d", me), @(a, b) [a, "-", b]),
               strjoin (arrayfun (@num2str, 1:n, "UniformOutput", false), "-"), "%s: text by handle", label);
endfunction

## Octave's max and min of an empty logical array along a dimension lose
## its size; a double one's do not.
function r = extreme (f, v, d)
  if (islogical (v))
    r = logical (f (double (v), [], d));
  else
    r = f (v, [], d);
  endif
endfunction

function type = native_or_double (v)
  if (islogical (v))
    type = "double";
  else
    type = "native";
  endif
endfunction

## Equal values, class and size; complexity may narrow (Octave drops an
## imaginary part that is all zero after arithmetic).
function same_values (actual, expected, what)
  qvtest_check (isequaln (actual, expected), "%s: value differs", what);
  qvtest_check (strcmp (class (actual), class (expected)), "%s: class %s, expected %s", what,
                class (actual), class (expected));
  qvtest_check (isequal (size (actual), size (expected)), "%s: size differs", what);
endfunction

function x = mixed_value (k)
  switch (mod (k, 5))
    case 0
      x = repmat ("x", 1, k);
    case 1
      x = k * ones (1, k);
    case 2
      x = struct ("lab", k, "name", {"a", "b"});
    case 3
      x = {int64(k), true, @sin};
    otherwise
      x = sparse ([1 k], [1 1], [k -k]);
  endswitch
endfunction

function check_gathers (me, n, label)
  makers = {@(k) single (complex (k, -k)) * [1 2; 3 4], @mixed_value};
  kinds = {"uniform", "mixed"};
  for m = 1:2
    make = makers{m};
    expected = arrayfun (make, 1:n, "UniformOutput", false);
    for root = 1:n
      got = labGather (make (me), root);
      if (me == root)
        qvtest_same (got, expected, "%s: gather of %s values to %d", label, kinds{m}, root);
      else
        qvtest_same (got, {}, "%s: gather elsewhere", label);
      endif
      if (me == root)
        parts = expected;
      else
        parts = [];
      endif
      qvtest_same (labScatter (parts, root), make (me), "%s: scatter of %s values from %d", label, kinds{m}, root);
    endfor
    qvtest_same (labAllGather (make (me)), expected, "%s: allgather of %s values", label, kinds{m});
  endfor
endfunction

function check_refusals (me, n, label)
  ops = {"sum", "sum"};
  if (me == n)
    ops{1} = "add";
  endif
  try
    labAllReduce (1, ops{1});
    qvtest_check (false, "%s: an unknown op was taken", label);
  catch err
    if (me == n)
      qvtest_check (strcmp (err.identifier, "kelmor:labAllReduce:unknownop"), "%s: unknown op id %s", label,
                    err.identifier);
    else
      qvtest_check (strcmp (err.identifier, "kelmor:labAllReduce:refusedelsewhere"), "%s: peer id %s", label,
                    err.identifier);
      qvtest_check (strncmp (err.message, sprintf ("Lab %d refused the call: ", n), 11), "%s: peer message %s",
                    label, err.message);
    endif
  end_try_catch
  qvtest_error (@() labReduce (1, "sum", n + 1), "kelmor:labReduce:invalidroot",
                sprintf ("The root lab %d is out of range (valid range: 1 <= root <= %d)", n + 1, n),
                [label ": root out of range"]);
  qvtest_error (@() labAllReduce ({1}, "max"), "kelmor:labAllReduce:badclass", "'max' cannot combine cell arrays",
                [label ": max of cells"]);
  if (n >= 2)
    qvtest_error (@() labAllReduce (ones (1, me), "sum"), "kelmor:labAllReduce:mismatch",
                  "'sum' needs arrays of one class and size on every lab (real and complex may mix)",
                  [label ": sizes differ"]);
    qvtest_error (@() labGather (1, 1 + (me == 1)), "kelmor:labGather:mismatch", "The labs passed different root labs",
                  [label ": roots differ"]);
  endif
  qvtest_same (labAllReduce (1, "sum"), n, "%s: a collective after the refusals", label);
endfunction

function check_split_and_user_messages (me, n, label)
  made = mpiCommManip ("split", mod (me, 2), -me);
  previous = mpiCommManip ("select", made);
  qvtest_same (labAllReduce (me, "sum"), sum (me:-2:1) + sum (me+2:2:n), "%s: sum over a split set", label);
  c = labAllGather (me);
  qvtest_same (c{1}, max (find (mod (1:n, 2) == mod (me, 2))), "%s: lab 1 of the split set", label);
  mpiCommManip ("select", previous);
  mpiCommManip ("free", made);

  if (n >= 2)
    next = mod (me, n) + 1;
    before = mod (me - 2, n) + 1;
    labSend ("user", next, 17);
    labAllReduce (magic (4), "max");
    labGather ({me}, 2);
    labBarrier ();
    [data, source, tag] = labReceive ("any");
    qvtest_same ({data, source, tag}, {"user", before, 17}, "%s: the user message after collectives", label);
    labBarrier ();
    qvtest_check (! labProbe (), "%s: nothing else waits", label);
    labBarrier ();
  endif
endfunction

## An op that raises on lab 1 (which combines last in the tree): lab 1
## raises its own error, the labs that wait for the result an error naming
## lab 1, and the labs stay in step.
function check_failed_op (me, n, label)
  if (n < 2)
    return;
  endif
  partner_text = @(fn) sprintf ("lab 1 failed in %s: qvtest:opFailed", fn);
  if (me == 1)
    qvtest_error (@() labAllReduce ({me}, @fail_on_lab_one), "qvtest:opFailed", "the op fails on lab 1",
                  sprintf ("%s: the allreduce's own error", label));
    qvtest_error (@() labReduce ({me}, @fail_on_lab_one, 2), "qvtest:opFailed", "the op fails on lab 1",
                  sprintf ("%s: the reduce's own error", label));
  else
    qvtest_error (@() labAllReduce ({me}, @fail_on_lab_one), "kelmor:labAllReduce:labfailed",
                  partner_text ("labAllReduce"), sprintf ("%s: allreduce after lab 1 failed", label));
    if (me == 2)
      qvtest_error (@() labReduce ({me}, @fail_on_lab_one, 2), "kelmor:labReduce:labfailed",
                    partner_text ("labReduce"), sprintf ("%s: the reduce's root after lab 1 failed", label));
    else
      labReduce ({me}, @fail_on_lab_one, 2);
    endif
  endif
  qvtest_same (labAllReduce (me, "sum"), n * (n + 1) / 2, "%s: the next collective", label);
endfunction

function c = fail_on_lab_one (a, b)
  if (labindex () == 1)
    error ("qvtest:opFailed", "the op fails on lab 1");
  endif
  c = [a, b];
endfunction

function check_interrupt (me, n)
  mpigateway ("dddon");
  labBarrier ();
  if (me == 1)
    system (sprintf ("sleep 1; kill -INT %d", getpid ()), false, "async");
    qvtest_error (@() labAllReduce (me, "sum"), "kelmor:labFcns:comminterrupted",
                  "A communication mismatch error was encountered:\nUser interrupt detected during a call to labAllReduce",
                  "interrupted allreduce");
  else
    pause (3);
    qvtest_error (@() labAllReduce (me, "sum"), "kelmor:labFcns:comminterrupted",
                  "A communication mismatch error was encountered:\nThe other lab became idle during a call to labAllReduce",
                  "allreduce with an idle lab");
  endif
  mpigateway ("setidle");
  mpigateway ("setrunning");
  qvtest_same (labAllReduce (me, "sum"), n * (n + 1) / 2, "allreduce after recovery");
  mpigateway ("dddoff");
  labBarrier ();
endfunction
