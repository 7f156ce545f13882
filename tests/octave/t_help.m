## Every function of the module (each name its PKG_ADD autoloads) and the
## package function has a help text that teaches: calling forms, an
## example and @seealso; the main functions have demo blocks, and every
## demo block runs on every lab without an error.
function t_help ()
  folder = fileparts (which ("labSend"));
  names = regexp (fileread (fullfile (folder, "PKG_ADD")), '"([A-Za-z]\w*)"', "tokens");
  names = [cellfun(@(t) t{1}, names, "uniformoutput", false), {"kelmor.mpiLibConf"}];
  qvtest_check (numel (names) >= 17, "PKG_ADD lists only %d functions", numel (names));
  for name = names
    [text, format] = get_help_text (name{1});
    qvtest_check (strcmp (format, "texinfo"), "%s: help is %s, not texinfo", name{1}, format);
    short = regexprep (name{1}, '^kelmor\.', '');
    qvtest_check (! isempty (regexp (text, ['^\s*@deftypefn .*\<' short ' \('], "once", "lineanchors", "dotexceptnewline")),
                  "%s: no calling form", name{1});
    qvtest_check (! isempty (strfind (text, "@example")), "%s: no example", name{1});
    qvtest_check (! isempty (regexp (text, '@seealso\{\w', "once")), "%s: no @seealso", name{1});
  endfor

  for name = {"labSend", "labReceive", "labSendReceive", "labBroadcast", "labBarrier", "labProbe", ...
              "mpiCommManip", "mpigateway", "labReduce", "labGather", "labScatter"}
    [code, idx] = test (name{1}, "grabdemo");
    qvtest_check (numel (idx) > 1, "%s has no demo block", name{1});
    for k = 1:numel (idx) - 1
      block = code(idx(k):idx(k+1)-1);
      message = "";
      try
        evalc (block);
      catch err
        message = err.message;
      end_try_catch
      qvtest_check (isempty (message), "demo %d of %s failed: %s", k, name{1}, message);
      labBarrier ();
    endfor
  endfor
endfunction
