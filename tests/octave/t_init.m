## mpiInit before MPI is initialised: libraries that cannot be opened or are
## no MPI implementation are refused, nothing is initialised, and a later
## mpiInit with the right library (through kelmor.mpiLibConf's argument)
## succeeds.
function t_init ()
  notInitialized = "MPI is not initialized: call mpiInit first";
  qvtest_error (@() numlabs (), "kelmor:octave:notInitialized", notInitialized, "numlabs before mpiInit");
  qvtest_error (@() labSend (1, 2), "kelmor:octave:notInitialized", notInitialized, "labSend before mpiInit");
  qvtest_error (@() mpiCommManip ("queryState"), "kelmor:comms:MpiNotInitialized",
                "mpiCommManip called before mpiInit has been called", "mpiCommManip before mpiInit");
  mpiFinalize ();   # nothing to finalise: does nothing

  ## Octave drops the final line break of these texts from err.message.
  try
    mpiInit ("libqvmpi-no-such-library.so");
    qvtest_check (false, "a missing library was accepted");
  catch err
    qvtest_check (strcmp (err.identifier, "kelmor:mpiInit:libopenfailed"), "missing library identifier '%s'",
                  err.identifier);
    qvtest_check (strncmp (err.message, "Error opening MPI library: libqvmpi-no-such-library.so: ", 56)
                  && err.message(end) == ".", "missing library message '%s'", err.message);
  end_try_catch
  qvtest_error (@() mpiInit ("libm.so.6"), "kelmor:mpiInit:libopenfailed",
                "Error using MPI library 'libm.so.6' - symbol MPI_Init not found", "a library without MPI_Init");
  qvtest_error (@() numlabs (), "kelmor:octave:notInitialized", notInitialized, "numlabs after failed mpiInit");

  saved = getenv ("QVMPI_MPI_EXTRA_LIBRARIES");
  setenv ("QVMPI_MPI_EXTRA_LIBRARIES", "libqvmpi-no-such-extra.so");
  try
    mpiInit ();
    qvtest_check (false, "a missing extra library was accepted");
  catch err
    qvtest_check (strncmp (err.message, "Error opening library: libqvmpi-no-such-extra.so: ", 50),
                  "missing extra library message '%s'", err.message);
  end_try_catch
  setenv ("QVMPI_MPI_EXTRA_LIBRARIES", saved);

  mpiInit ("libmpich.so.12");
  qvtest_check (numlabs () >= 1 && labindex () >= 1, "mpiInit with the library as its argument");
  mpiInit ();
  qvtest_check (numlabs () >= 1, "a second mpiInit does nothing");
  labBarrier ();
endfunction
