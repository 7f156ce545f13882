## An old-style class whose saveobj and loadobj leave marks, so a test can
## see that both ran when an object travels between labs. (Octave calls the
## constructor without arguments when it loads an object.)
function obj = QvTestCounter (count)
  if (nargin == 0)
    count = 0;
  endif
  fields.count = count;
  fields.history = "";
  obj = class (fields, "QvTestCounter");
endfunction
