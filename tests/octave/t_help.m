## Every function of the module (each name its PKG_ADD autoloads) and the
## package function has a help text that teaches: calling forms, an
## example and @seealso; lookfor finds every function of the module and doc
## opens its entry; the main functions have a demo, and every demo runs
## through demo () on every lab without an error or a wait for input.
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

  ## lookfor: by a word of the first sentence, and by name in the whole text.
  found = lookfor ("gather");
  qvtest_check (all (ismember ({"labGather", "labAllGather"}, found)), "lookfor gather found %s", strjoin (found, ", "));
  found = lookfor ("scatter");
  qvtest_check (any (strcmp (found, "labScatter")), "lookfor scatter found %s", strjoin (found, ", "));
  for name = names
    qvtest_check (any (strcmp (lookfor ("-all", name{1}), name{1})), "lookfor -all %s does not find it", name{1});
  endfor

  ## doc: the Info manual beside each function's file has an index entry for
  ## every function, and doc hands it to the info program with the name.
  manual = fullfile (folder, "doc.info");
  for name = names
    beside = fullfile (fileparts (which (name{1})), "doc.info");
    qvtest_check (exist (beside, "file") == 2, "%s: no %s", name{1}, beside);
  endfor
  index = fileread (manual);
  for name = names
    qvtest_check (! isempty (regexp (index, ['^\* ' regexptranslate("escape", name{1}) ':\s+'], "once", "lineanchors")),
                  "the manual's index has no entry for %s", name{1});
  endfor
  calls = [tempname() ".txt"];
  recorder = [tempname() ".sh"];
  fid = fopen (recorder, "w");
  fprintf (fid, "#!/bin/sh\nprintf '%%s\\n' \"$@\" > '%s'\n", calls);
  fclose (fid);
  system (sprintf ("chmod 700 '%s'", recorder));
  previous = info_program (recorder);
  unwind_protect
    doc ("labAllReduce");
    words = strsplit (strtrim (fileread (calls)), "\n");
    qvtest_check (any (strcmp (words, manual)) && any (strcmp (words, "--index-search"))
                  && strcmp (words{end}, "labAllReduce"), "doc called: %s", strjoin (words, " "));
  unwind_protect_cleanup
    info_program (previous);
    delete (recorder);
    if (exist (calls, "file"))
      delete (calls);
    endif
  end_unwind_protect

  ## Every demo as a user runs it; the test runs under the launcher with no
  ## terminal, where Octave's pause between two demo blocks would fail.
  for name = {"labSend", "labReceive", "labSendReceive", "labBroadcast", "labBarrier", "labProbe", ...
              "mpiCommManip", "mpigateway", "labReduce", "labGather", "labScatter"}
    [code, idx] = test (name{1}, "grabdemo");
    qvtest_check (numel (idx) == 2, "%s has %d demo blocks, not one", name{1}, numel (idx) - 1);
    message = "";
    try
      text = evalc (sprintf ("demo ('%s')", name{1}));
      if (! isempty (strfind (text, "failed")))
        message = text;
      endif
    catch err
      message = err.message;
    end_try_catch
    qvtest_check (isempty (message), "demo %s failed: %s", name{1}, message);
    labBarrier ();
  endfor
endfunction
