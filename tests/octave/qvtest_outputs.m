## qvtest_outputs (COUNT, F, ...): calls F with the remaining arguments,
## asking for COUNT outputs (errors keep their identifier, unlike nthargout).
function varargout = qvtest_outputs (count, f, varargin)
  results = cell (1, count);
  [results{:}] = f (varargin{:});
  varargout = results(1:max (nargout, 1));
endfunction
