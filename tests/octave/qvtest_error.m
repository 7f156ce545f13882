## qvtest_error (F, IDENTIFIER, MESSAGE, WHAT): calling the function handle F
## raises an error with exactly this identifier and message.
function qvtest_error (f, identifier, message, what)
  try
    f ();
    qvtest_check (false, "%s: no error raised (expected %s)", what, identifier);
  catch err
    qvtest_check (strcmp (err.identifier, identifier), "%s: identifier '%s', expected '%s'", what,
                  err.identifier, identifier);
    qvtest_check (strcmp (err.message, message), "%s: message '%s', expected '%s'", what,
                  err.message, message);
  end_try_catch
endfunction
