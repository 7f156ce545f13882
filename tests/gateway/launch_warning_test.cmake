# Starts launch_warning_test as one job and as a split start, and checks who
# warns, how often and with what fix. MPIEXEC and PROGRAM come from ctest.
function(run_case name expected_count pattern)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 120)
  if(NOT code EQUAL 0)
    message(FATAL_ERROR "${name}: exit code '${code}'\n${out}${err}")
  endif()
  string(REGEX MATCHALL "Warning: QvMPI:" warnings "${err}")
  list(LENGTH warnings count)
  if(NOT count EQUAL expected_count)
    message(FATAL_ERROR "${name}: ${count} warnings, expected ${expected_count}\n${out}${err}")
  endif()
  if(NOT pattern STREQUAL "" AND NOT err MATCHES "${pattern}")
    message(FATAL_ERROR "${name}: the warning does not say '${pattern}'\n${err}")
  endif()
endfunction()

# Started alone but told by Open MPI's or srun's variables that the job has 2.
run_case(open-mpi 1 "launcher started 2 processes \\(OMPI_COMM_WORLD_SIZE=2\\)[^\n]*\n  Likely cause: Open MPI's launcher[^\n]*mpiexec.mpich[^\n]*srun --mpi=pmi2"
         env OMPI_COMM_WORLD_SIZE=2 ${PROGRAM})
run_case(plain-srun 1 "SLURM_STEP_NUM_TASKS=2[^\n]*\n  Likely cause: srun started it without[^\n]*srun --mpi=pmi2"
         env SLURM_JOB_ID=1 SLURM_STEP_ID=0 SLURM_NTASKS=2 SLURM_STEP_NUM_TASKS=2 ${PROGRAM})
# One job, as it should be: nothing said.
run_case(one-job 0 "" ${MPIEXEC} -n 2 ${PROGRAM})
run_case(alone 0 "" ${PROGRAM})
# More labs than the allocation's tasks: lab 1 says it, once.
run_case(oversubscribed 1 "the job has 2 labs, more than the 1 tasks of its Slurm allocation"
         ${MPIEXEC} -n 2 env SLURM_JOB_ID=1 SLURM_NTASKS=1 ${PROGRAM})
