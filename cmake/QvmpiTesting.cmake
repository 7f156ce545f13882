# Test helpers.
#
# qv_add_unit_test(name SOURCES ... [LIBS ...])
#   A GoogleTest binary run as one ctest entry in one process. It links the
#   gateway's objects (internals reachable) and the reference host.
#
# qv_add_mpi_test(name SOURCES ... LABS n... [TIMEOUT s] [WATCHDOG s] [LIBS ...] [LABELS ...] [OWN_MAIN] [SHARED_GATEWAY])
#   A test binary run under MPICH's launcher once per lab count, as ctest
#   entries name.<n>labs. Without OWN_MAIN it uses the multi-lab GoogleTest
#   main, which initialises MPI through the gateway, gathers every lab's
#   failures to lab 1 and fails the run when any lab failed. Entries run one
#   at a time (labs busy-poll) and each has a timeout so a hang fails. The
#   main's watchdog ends a single test that runs longer than WATCHDOG
#   seconds (60 unless given, four times that under the sanitizers) and prints
#   where each lab was.
#
# qv_add_launcher_test(name [TIMEOUT s] [LABELS ...] [ENVIRONMENT ...]
#                      [ONLY_BUILD_MPI reason] COMMAND ...)
#   A test that starts labs, run one at a time with the other launcher tests.
#   In COMMAND, @MPIEXEC@ stands for the launcher. Besides the entry on the
#   build's MPI (label mpi), each MPI in QVMPI_TEST_MPIS gets an entry
#   name@<mpi> (labels other_mpi and mpi@<mpi>) that starts that MPI's own
#   launcher and loads its library through QVMPI_MPI_LIBRARY. ONLY_BUILD_MPI
#   makes those entries skip, printing why.
#
# qv_add_other_mpi_entries(name ...)
#   Only the entries on the other MPIs, with the options of
#   qv_add_launcher_test: for a test that starts MPI without the launcher.
#
# qv_append_test_environment(name VARIABLE=value...)
#   Appends to the environment of a launcher test and of its entries on the
#   other MPIs.
#
# qv_set_launcher_test_properties(name PROPERTY value...)
#   set_tests_properties on a launcher test and its entries on the other MPIs
#   (not for LABELS or ENVIRONMENT, which differ between them).
#
# QVMPI_TEST_MPIS lists the other MPIs as <mpi>=<install prefix> items (make
# test-mpis builds them and sets it); each prefix holds bin/mpiexec and
# lib/libmpi.so.12. Their entries also get QVMPI_TEST_MPI (the <mpi> name)
# and QVMPI_TEST_MPI_VERSION (the MPI standard version the library reports,
# read from its mpi.h) and QVMPI_TEST_MPI_FORTRAN (1 when it has MPICH's
# Fortran interface, 0 without), so that a test that checks the MPI's
# version or library adapts.

find_package(GTest REQUIRED)

set(QVMPI_TEST_MPIS "" CACHE STRING "Other MPI builds the launcher tests also run against: <mpi>=<prefix> items")
set(qv_other_mpis)
foreach(item IN LISTS QVMPI_TEST_MPIS)
  if(NOT item MATCHES "^([A-Za-z0-9._:-]+)=(/.+)$")
    message(FATAL_ERROR "QVMPI_TEST_MPIS: '${item}' is not <mpi>=<absolute install prefix>")
  endif()
  set(mpi ${CMAKE_MATCH_1})
  set(prefix ${CMAKE_MATCH_2})
  if(NOT EXISTS ${prefix}/bin/mpiexec OR NOT EXISTS ${prefix}/lib/libmpi.so.12 OR NOT EXISTS ${prefix}/include/mpi.h)
    message(FATAL_ERROR "QVMPI_TEST_MPIS: ${prefix} lacks bin/mpiexec, lib/libmpi.so.12 or include/mpi.h")
  endif()
  file(STRINGS ${prefix}/include/mpi.h version_lines REGEX "^#define MPI_(SUB)?VERSION +[0-9]+")
  string(REGEX REPLACE ".*#define MPI_VERSION +([0-9]+).*" "\\1" major "${version_lines}")
  string(REGEX REPLACE ".*#define MPI_SUBVERSION +([0-9]+).*" "\\1" minor "${version_lines}")
  set(fortran 0)
  if(EXISTS ${prefix}/lib/libmpifort.so.12)
    set(fortran 1)
  endif()
  list(APPEND qv_other_mpis ${mpi})
  set(qv_mpi_fortran_${mpi} ${fortran})
  set(qv_mpi_prefix_${mpi} ${prefix})
  set(qv_mpi_version_${mpi} ${major}.${minor})
endforeach()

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
  cmake_parse_arguments(ARG "OWN_MAIN;SHARED_GATEWAY" "TIMEOUT;WATCHDOG" "SOURCES;LABS;LIBS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 180)
  endif()
  if(NOT ARG_WATCHDOG)
    set(ARG_WATCHDOG 60)
  endif()
  if(QVMPI_SANITIZE)
    math(EXPR ARG_WATCHDOG "${ARG_WATCHDOG} * 4")  # the sanitizers slow every test down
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
    qv_add_launcher_test(${name}.${labs}labs TIMEOUT ${ARG_TIMEOUT} LABELS ${ARG_LABELS}
                         ENVIRONMENT "QVMPI_EXPECTED_LABS=${labs};QVMPI_TEST_WATCHDOG_SECONDS=${ARG_WATCHDOG}"
                         COMMAND @MPIEXEC@ -n ${labs} $<TARGET_FILE:${name}>)
  endforeach()
endfunction()

function(qv_add_launcher_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT;ONLY_BUILD_MPI" "LABELS;ENVIRONMENT;COMMAND" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 180)
  endif()
  string(REPLACE "@MPIEXEC@" "${QVMPI_MPIEXEC}" command "${ARG_COMMAND}")
  add_test(NAME ${name} COMMAND ${command})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} RESOURCE_LOCK mpi_labs LABELS "mpi;${ARG_LABELS}")
  if(ARG_ENVIRONMENT)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
  qv_add_other_mpi_entries(${name} ${ARGN})
endfunction()

function(qv_add_other_mpi_entries name)
  cmake_parse_arguments(ARG "" "TIMEOUT;ONLY_BUILD_MPI" "LABELS;ENVIRONMENT;COMMAND" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 180)
  endif()
  foreach(mpi IN LISTS qv_other_mpis)
    set(prefix ${qv_mpi_prefix_${mpi}})
    if(DEFINED ARG_ONLY_BUILD_MPI)
      add_test(NAME ${name}@${mpi} COMMAND sh -c "echo \"skipped on ${mpi}: $0\"; exit 77" "${ARG_ONLY_BUILD_MPI}")
      set_tests_properties(${name}@${mpi} PROPERTIES SKIP_RETURN_CODE 77)
    else()
      string(REPLACE "@MPIEXEC@" "${prefix}/bin/mpiexec" command "${ARG_COMMAND}")
      add_test(NAME ${name}@${mpi} COMMAND ${command})
    endif()
    # The library's own folder on the search path: programs linked against
    # MPICH by name (libmpich.so.12) then load this MPI too. The launcher
    # ends a job that outlives the entry's time limit itself (MPIEXEC_TIMEOUT):
    # a lab hung inside MPI keeps it running after ctest gives up on it.
    math(EXPR launcher_seconds "${ARG_TIMEOUT} - 10")
    set(environment ${ARG_ENVIRONMENT} MPIEXEC_TIMEOUT=${launcher_seconds} QVMPI_MPI_LIBRARY=${prefix}/lib/libmpi.so.12 QVMPI_TEST_MPI=${mpi}
                    QVMPI_TEST_MPI_VERSION=${qv_mpi_version_${mpi}} QVMPI_TEST_MPI_FORTRAN=${qv_mpi_fortran_${mpi}}
                    LD_LIBRARY_PATH=${prefix}/lib)
    set_tests_properties(${name}@${mpi} PROPERTIES
      TIMEOUT ${ARG_TIMEOUT} RESOURCE_LOCK mpi_labs LABELS "other_mpi;mpi@${mpi};${ARG_LABELS}"
      ENVIRONMENT "${environment}")
  endforeach()
endfunction()

function(qv_set_launcher_test_properties name)
  set_tests_properties(${name} PROPERTIES ${ARGN})
  foreach(mpi IN LISTS qv_other_mpis)
    set_tests_properties(${name}@${mpi} PROPERTIES ${ARGN})
  endforeach()
endfunction()

function(qv_append_test_environment name)
  set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT ${ARGN})
  foreach(mpi IN LISTS qv_other_mpis)
    set_property(TEST ${name}@${mpi} APPEND PROPERTY ENVIRONMENT ${ARGN})
  endforeach()
endfunction()
