## A classdef class: Octave cannot save its objects.
classdef QvTestPoint
  properties
    x = 1;
  endproperties
endclassdef
