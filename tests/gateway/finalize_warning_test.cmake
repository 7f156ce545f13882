# Runs finalize_warning_test on two labs of one machine in each mode and
# checks how many warned: once for the machine, not once per lab. MPIEXEC,
# PROGRAM and LAYER (the test MPI layer) come from the ctest entry.
function(run_mode name mode delay expected)
  execute_process(COMMAND ${MPIEXEC} -n 2 env QVMPI_MPI_LIBRARY=${LAYER} QVMPI_TEST_FINALIZE_DELAY_SECONDS=${delay}
                          ${ARGN} ${PROGRAM} ${mode}
                  RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 120)
  set(all "${out}${err}")
  if(NOT code EQUAL 0)
    message(FATAL_ERROR "${name}: exit code '${code}'\n${all}")
  endif()
  foreach(lab 1 2)
    if(NOT all MATCHES "lab ${lab}: finalized, own SIGALRM handler restored")
      message(FATAL_ERROR "${name}: lab ${lab} did not finish cleanly\n${all}")
    endif()
  endforeach()
  string(REGEX MATCHALL "Warning: [^\n]*: MPI_Finalize has not returned after 3 seconds \\(lab [12] and any others here\\)"
         warnings "${all}")
  list(LENGTH warnings count)
  if(NOT count EQUAL expected)
    message(FATAL_ERROR "${name}: ${count} warnings, expected ${expected}\n${all}")
  endif()
  if(expected GREATER 0 AND NOT all MATCHES "the job's work is done. MPICH 4.0.2 [^\n]*: load MPICH 4.2.0 or newer through QVMPI_MPI_LIBRARY, or bound the job with MPIEXEC_TIMEOUT.\n")
    message(FATAL_ERROR "${name}: the warning does not name the cause and the remedies in one line\n${all}")
  endif()
endfunction()

# Detection on: the machine says it once.
run_mode(on on 6 1)
# Detection off on one machine: nothing.
run_mode(off off 6 0)
# Detection off, but the launcher says every lab has a machine of its own:
# the watchdog is armed all the same; both labs are here, so one line.
run_mode(machines off 6 1 MPI_LOCALNRANKS=1)
run_mode(machines-never off 6 0 MPI_LOCALNRANKS=1 QVMPI_FINALIZE_WARNING_SECONDS=0)
run_mode(fast fast 0 0)
