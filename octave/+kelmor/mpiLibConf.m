## -*- texinfo -*-
## @deftypefn  {} {[@var{library}, @var{extraLibraries}] =} kelmor.mpiLibConf ()
## @deftypefnx {} {[@var{library}, @var{extraLibraries}] =} kelmor.mpiLibConf (@var{library})
## The MPI implementation library that mpiInit loads, and the libraries it
## loads before it with their symbols made global.
##
## @var{library} is the argument when one is given (a non-empty string),
## else the environment variable QVMPI_MPI_LIBRARY when set and not empty,
## else "libmpich.so.12".  @var{extraLibraries} is a row cell of the names
## in the colon-separated environment variable QVMPI_MPI_EXTRA_LIBRARIES
## (empty names skipped).  @code{mpiInit} calls it; call it yourself to see
## what @code{mpiInit} will load.
##
## @example
## @group
## setenv ("QVMPI_MPI_EXTRA_LIBRARIES", "libucp.so.0");
## [library, extras] = kelmor.mpiLibConf ()
##   @result{} library = libmpich.so.12
##   @result{} extras = @{ [1,1] = libucp.so.0 @}
## @end group
## @end example
## @seealso{mpiInit}
## @end deftypefn
function [library, extraLibraries] = mpiLibConf (library)
  if (nargin == 0)
    library = getenv ("QVMPI_MPI_LIBRARY");
    if (isempty (library))
      library = "libmpich.so.12";
    endif
  elseif (! ischar (library) || isempty (library))
    error ("kelmor:mpiLibConf:badInput", "%s",
           "kelmor.mpiLibConf: the MPI implementation library must be given as a non-empty string");
  endif
  names = strsplit (getenv ("QVMPI_MPI_EXTRA_LIBRARIES"), ":");
  extraLibraries = reshape (names(! cellfun (@isempty, names)), 1, []);
endfunction
