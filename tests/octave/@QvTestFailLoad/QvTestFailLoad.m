## An old-style object whose loadobj always fails: a receive of it ends
## with that error after its stream has arrived.
function obj = QvTestFailLoad ()
  obj = class (struct ("payload", 1), "QvTestFailLoad");
endfunction
