# Runs the abort test program on two labs and expects mpiexec's exit code 42.
execute_process(COMMAND ${MPIEXEC} -n 2 ${PROGRAM} RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err
                TIMEOUT 120)
if(NOT code EQUAL 42)
  message(FATAL_ERROR "expected exit code 42, got '${code}'\n${out}\n${err}")
endif()
