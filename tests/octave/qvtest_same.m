## qvtest_same (ACTUAL, EXPECTED, WHAT, ...): ACTUAL equals EXPECTED in value
## (isequal, NaN equal to NaN), class, size, complexity and sparsity.
function qvtest_same (actual, expected, what, varargin)
  label = sprintf (what, varargin{:});
  if (isa (expected, "function_handle"))
    same = isa (actual, "function_handle") && strcmp (func2str (actual), func2str (expected));
  else
    same = isequaln (actual, expected);
  endif
  qvtest_check (same, "%s: value differs", label);
  qvtest_check (strcmp (class (actual), class (expected)), "%s: class %s, expected %s", label,
                class (actual), class (expected));
  qvtest_check (isequal (size (actual), size (expected)), "%s: size %s, expected %s", label,
                mat2str (size (actual)), mat2str (size (expected)));
  if (isnumeric (expected))
    qvtest_check (iscomplex (actual) == iscomplex (expected), "%s: complexity differs", label);
  endif
  qvtest_check (issparse (actual) == issparse (expected), "%s: sparsity differs", label);
endfunction
