function obj = loadobj (obj)
  obj.history = [obj.history, "loaded;"];
endfunction
