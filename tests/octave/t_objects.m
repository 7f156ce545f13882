## Objects: old-style objects travel with their saveobj and loadobj run once
## each; classdef objects, which Octave cannot save, are refused before
## anything is sent.
function t_objects ()
  me = labindex ();
  other = 3 - me;
  refusal = ["Cannot send an object of the classdef class 'QvTestPoint': Octave cannot save ", ...
             "classdef objects. Send its properties as a struct instead."];
  qvtest_error (@() labSend (QvTestPoint (), other), "kelmor:octave:classdefObject", refusal, "classdef object");
  qvtest_error (@() labSend ({1, struct("p", QvTestPoint())}, other), "kelmor:octave:classdefObject", refusal,
                "classdef object inside a cell and a struct");
  qvtest_error (@() labBroadcast (me, QvTestPoint ()), "kelmor:octave:classdefObject", refusal,
                "classdef object broadcast");
  labBarrier ();

  if (me == 1)
    labSend (QvTestCounter (5), 2, 1);
    labSend ({QvTestCounter(6), "beside"}, 2, 2);
    labSend (struct ("k", {QvTestCounter(7), 8}), 2, 3);
  else
    x = labReceive (1, 1);
    qvtest_check (isobject (x) && strcmp (class (x), "QvTestCounter"), "an old-style object arrives as one");
    qvtest_same (state (x), struct ("count", 5, "history", "saved;loaded;"), "saveobj and loadobj ran once each");
    y = labReceive (1, 2);
    qvtest_check (iscell (y) && strcmp (class (y{1}), "QvTestCounter") && strcmp (y{2}, "beside"),
                  "an old-style object inside a cell");
    qvtest_same (state (y{1}), struct ("count", 6, "history", "saved;loaded;"), "nested saveobj and loadobj");
    z = labReceive (1, 3);
    qvtest_check (isstruct (z) && isequal (size (z), [1 2]) && isequal (z(2).k, 8), "a struct array with an object");
    qvtest_same (state (z(1).k), struct ("count", 7, "history", "saved;loaded;"), "saveobj in a struct field");
  endif
  labBarrier ();
endfunction
