# Install rules: the gateway, the reference host, their headers, a CMake
# package (find_package(qvmpi) gives qvmpi::qvmpi and qvmpi::host) and a
# pkg-config file for host programs (qvmpi.pc).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Headers go to one folder of their own, which holds qvmpi/ and host/.
set(QVMPI_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/qvmpi-sdk)

# The installed reference host finds the gateway next to itself.
set_target_properties(qvmpi_refhost PROPERTIES EXPORT_NAME host INSTALL_RPATH "$ORIGIN")
target_include_directories(qvmpi_refhost PUBLIC $<INSTALL_INTERFACE:${QVMPI_INSTALL_INCLUDEDIR}>)
target_include_directories(qvmpi PUBLIC $<INSTALL_INTERFACE:${QVMPI_INSTALL_INCLUDEDIR}>)

install(TARGETS qvmpi qvmpi_refhost EXPORT qvmpiTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/qvmpi DESTINATION ${QVMPI_INSTALL_INCLUDEDIR})
file(GLOB qvmpi_host_headers ${PROJECT_SOURCE_DIR}/host/*.hpp)
install(FILES ${qvmpi_host_headers} DESTINATION ${QVMPI_INSTALL_INCLUDEDIR}/host)

install(EXPORT qvmpiTargets NAMESPACE qvmpi:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qvmpi)
file(WRITE ${PROJECT_BINARY_DIR}/qvmpiConfig.cmake.in
     "@PACKAGE_INIT@\ninclude(\"\${CMAKE_CURRENT_LIST_DIR}/qvmpiTargets.cmake\")\n")
configure_package_config_file(${PROJECT_BINARY_DIR}/qvmpiConfig.cmake.in
  ${PROJECT_BINARY_DIR}/qvmpiConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qvmpi)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/qvmpiConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/qvmpiConfig.cmake ${PROJECT_BINARY_DIR}/qvmpiConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qvmpi)

# The pkg-config file names every folder relative to its own place, so any
# install prefix works and an installed tree may be moved.
set(QVMPI_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH qvmpi_pc_to_prefix /prefix/${QVMPI_INSTALL_PKGCONFIGDIR} /prefix)
file(WRITE ${PROJECT_BINARY_DIR}/qvmpi.pc
"prefix=\${pcfiledir}/${qvmpi_pc_to_prefix}
libdir=\${prefix}/${CMAKE_INSTALL_LIBDIR}
includedir=\${prefix}/${QVMPI_INSTALL_INCLUDEDIR}

Name: qvmpi
Description: Message-passing gateway for array-language programs, with its reference host
Version: ${PROJECT_VERSION}
Libs: -L\${libdir} -lqvhost -Wl,-rpath,\${libdir}
Cflags: -I\${includedir}
")
install(FILES ${PROJECT_BINARY_DIR}/qvmpi.pc DESTINATION ${QVMPI_INSTALL_PKGCONFIGDIR})
