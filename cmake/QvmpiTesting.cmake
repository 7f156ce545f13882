# Test helpers.
#
# qv_add_unit_test(name SOURCES ... [LIBS ...])
#   A GoogleTest binary run as one ctest entry in one process. It links the
#   gateway's objects (internals reachable) and the reference host.
#
# qv_add_mpi_test(name SOURCES ... LABS n... [TIMEOUT s] [LIBS ...] [OWN_MAIN] [SHARED_GATEWAY])
#   A test binary run under MPICH's launcher once per lab count, as ctest
#   entries name.<n>labs. Without OWN_MAIN it uses the multi-lab GoogleTest
#   main, which initialises MPI through the gateway, gathers every lab's
#   failures to lab 1 and fails the run when any lab failed. Entries run one
#   at a time (labs busy-poll) and each has a timeout so a hang fails.

find_package(GTest REQUIRED)

function(qv_add_unit_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE qvmpi_objects qvmpi_refhost GTest::gtest GTest::gtest_main ${ARG_LIBS})
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS unit)
endfunction()

function(qv_add_mpi_test name)
  cmake_parse_arguments(ARG "OWN_MAIN;SHARED_GATEWAY" "TIMEOUT" "SOURCES;LABS;LIBS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 180)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  if(ARG_SHARED_GATEWAY)
    target_link_libraries(${name} PRIVATE qvmpi qvmpi_refhost)
  else()
    target_link_libraries(${name} PRIVATE qvmpi_objects qvmpi_refhost)
  endif()
  if(ARG_OWN_MAIN)
    target_link_libraries(${name} PRIVATE GTest::gtest ${ARG_LIBS})
  else()
    target_link_libraries(${name} PRIVATE qvmpi_mpi_test_main GTest::gtest ${ARG_LIBS})
  endif()
  foreach(labs IN LISTS ARG_LABS)
    add_test(NAME ${name}.${labs}labs
             COMMAND ${QVMPI_MPIEXEC} -n ${labs} $<TARGET_FILE:${name}>)
    set_tests_properties(${name}.${labs}labs PROPERTIES
      TIMEOUT ${ARG_TIMEOUT} RESOURCE_LOCK mpi_labs LABELS mpi
      ENVIRONMENT "QVMPI_EXPECTED_LABS=${labs}")
  endforeach()
endfunction()
