## Writes the files through which Octave's lookfor and doc find the QvMPI
## functions, which live in one module and so are no files of their own:
##   doc-cache  lookfor's index (name, help text, first sentence), read from
##              every folder on the path that has one;
##   doc.info   an Info manual with a node per function, which doc opens at
##              the function's entry when it lies next to the function's file.
## Run with the QvMPI folder on the path:
##   octave-cli -p DIR make_help_files.m OUT_DIR
args = argv ();
out_dir = args{1};

loads = autoload ();
[~, files, exts] = cellfun (@fileparts, {loads.file}, "UniformOutput", false);
names = {loads(strcmp (strcat (files, exts), "__qvmpi__.oct")).function};
names = [sort(names), {"kelmor.mpiLibConf"}];

cache = cell (3, 0);
macros = fileread (texi_macros_file ());
texi = {"\\input texinfo", "@setfilename doc.info", "@settitle The QvMPI functions", "", ...
        macros, "", "@node Top", "@top The QvMPI functions", "", ...
        "Message passing between Octave labs; @code{help NAME} shows the same texts.", "", ...
        "@menu"};
nodes = {};
for k = 1:numel (names)
  name = names{k};
  [text, format] = get_help_text (name);
  if (strcmp (format, "plain text"))
    plain = text;
  elseif (strcmp (format, "texinfo"))
    [plain, status] = __makeinfo__ (text, "plain text");
    if (status != 0)
      error ("make_help_files: the help text of %s does not translate", name);
    endif
  else
    error ("make_help_files: %s has no help text", name);
  endif
  first = get_first_help_sentence (name, 1024);
  cache(:, end+1) = {name; plain; first};
  if (strcmp (format, "texinfo"))
    texi{end+1} = sprintf ("* %s::", name);
    body = regexprep (text, '^\s*-\*- texinfo -\*-\s*', '');
    nodes(end+1:end+4) = {sprintf("@node %s", name), sprintf("@unnumbered %s", name), body, ""};
  endif
endfor
texi = [texi, {"* Index::", "@end menu", ""}, nodes, ...
        {"@node Index", "@unnumbered Index", "", "@printindex fn", "", "@bye", ""}];

save_header_format_string (["# doc-cache created by Octave " OCTAVE_VERSION], "local");
save ("-text", fullfile (out_dir, "doc-cache"), "cache");

texi_file = fullfile (out_dir, "doc.texi");
fid = fopen (texi_file, "w");
fputs (fid, strjoin (texi, "\n"));
fclose (fid);
unwind_protect
  [status, output] = system (sprintf ('makeinfo --no-split --no-warn -o "%s" "%s" 2>&1',
                                      fullfile (out_dir, "doc.info"), texi_file));
unwind_protect_cleanup
  delete (texi_file);
end_unwind_protect
if (status != 0)
  error ("make_help_files: makeinfo failed: %s", output);
endif
