# The Debian package (`make package`, or cpack in the build folder):
# qvmpi_<version>_amd64.deb installs into /usr what `cmake --install` does,
# the Octave part included when the build has it. The Octave folder lands in
# Octave's site folder, /usr/share/octave/site/m/qvmpi, which Octave puts on
# its path at start-up. MPICH's runtime is a dependency (the gateway loads
# libmpich.so.12; the demo and the launcher use mpiexec.mpich); Octave is
# recommended, for the Octave part only.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qvmpi)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# The project has no mail host of its own: .invalid says so (RFC 2606).
set(CPACK_PACKAGE_VENDOR "the QvMPI developers")
set(CPACK_PACKAGE_CONTACT "the QvMPI developers <qvmpi@qvmpi.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "message-passing gateway for array-language programs (C++ and GNU Octave)")
set(CPACK_PACKAGE_DESCRIPTION
"QvMPI lets the processes of a parallel job (labs), each running an
array-language interpreter, exchange arrays of any class over MPICH. This
package holds the gateway libqvmpi.so, the reference host libqvhost.so for
C++ programs with headers, a CMake package and a pkg-config file, the demo
qvmpi-demo, and, for GNU Octave, the QvMPI functions and the launcher
qvmpirun.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_BINARY_DIR})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1, libmpich12, mpich")
if(TARGET qvmpi_octave)
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "octave (>= 7)")
endif()
# Stripped files (lintian), the ldconfig trigger a package with shared
# libraries in /usr/lib needs, and the overrides in packaging/debian.
set(CPACK_STRIP_FILES TRUE)
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/triggers ${PROJECT_BINARY_DIR}/debian/triggers COPYONLY)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/debian/triggers)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME qvmpi)
include(CPack)
