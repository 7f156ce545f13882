function obj = loadobj (obj)
  error ("qvtest:failLoad", "this object refuses to load");
endfunction
