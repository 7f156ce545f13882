## The object's fields as a struct.
function s = state (obj)
  s = struct (obj);
endfunction
