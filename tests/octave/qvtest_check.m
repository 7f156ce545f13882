## qvtest_check (CONDITION, WHAT, ...): records a failed check when
## CONDITION is false; WHAT and what follows are a printf template and its
## arguments describing the check.
function qvtest_check (condition, what, varargin)
  global QVTEST_FAILURES QVTEST_CHECKS
  QVTEST_CHECKS += 1;
  if (! (islogical (condition) || isnumeric (condition)) || ! isscalar (condition) || ! condition)
    QVTEST_FAILURES{end+1} = sprintf (what, varargin{:});
  endif
endfunction
