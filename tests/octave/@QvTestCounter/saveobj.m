function obj = saveobj (obj)
  obj.history = [obj.history, "saved;"];
endfunction
