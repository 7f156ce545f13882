# qv_run_on_test_layer(target LABS n...)
#   Runs the entries target.<n>labs of a qv_add_mpi_test binary on the test
#   MPI layer (loaded by the gateway as its implementation, so the binary can
#   count the MPI calls made); the binary gets the layer's path as
#   QVMPI_TEST_LAYER.
function(qv_run_on_test_layer target)
  cmake_parse_arguments(ARG "" "" "LABS" ${ARGN})
  target_compile_definitions(${target} PRIVATE QVMPI_TEST_LAYER="$<TARGET_FILE:qvmpi_test_layer>")
  add_dependencies(${target} qvmpi_test_layer)
  foreach(labs IN LISTS ARG_LABS)
    qv_append_test_environment(${target}.${labs}labs "QVMPI_MPI_LIBRARY=$<TARGET_FILE:qvmpi_test_layer>")
  endforeach()
endfunction()
