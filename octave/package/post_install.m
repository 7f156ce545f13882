## Run by pkg install once the files are in place: Octave's doc looks for
## the manual (doc.info) next to a function's file, which for the QvMPI
## functions is the module in the package's architecture folder; the
## launcher learns where that folder is.
function post_install (desc)
  roots = {desc.dir};
  if (isfield (desc, "archprefix"))
    roots{end+1} = desc.archprefix;
  endif
  for root = roots
    for folder = strsplit (genpath (root{1}), pathsep ())
      if (! isempty (folder{1}) && exist (fullfile (folder{1}, "__qvmpi__.oct"), "file"))
        copyfile (fullfile (desc.dir, "doc.info"), folder{1});
        ## The package's qvmpirun puts this folder on the labs' path: for an
        ## install for every user it is not below the package's own folder.
        [fid, message] = fopen (fullfile (desc.dir, "bin", "launcher", "arch_dir"), "w");
        if (fid < 0)
          error ("qvmpi post_install: %s", message);
        endif
        fputs (fid, folder{1});
        fclose (fid);
        return;
      endif
    endfor
  endfor
endfunction
