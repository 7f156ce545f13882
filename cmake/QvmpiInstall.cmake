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
# The host function declarations a host implements.
set(qvmpi_host_headers host.hpp host_export.hpp in.hpp ky.hpp mpihost.hpp sv.hpp ut.hpp)
list(TRANSFORM qvmpi_host_headers PREPEND ${PROJECT_SOURCE_DIR}/host/)
install(FILES ${qvmpi_host_headers} DESTINATION ${QVMPI_INSTALL_INCLUDEDIR}/host)

install(EXPORT qvmpiTargets NAMESPACE qvmpi:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qvmpi)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/qvmpiConfig.cmake.in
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
configure_file(${PROJECT_SOURCE_DIR}/cmake/qvmpi.pc.in ${PROJECT_BINARY_DIR}/qvmpi.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/qvmpi.pc DESTINATION ${QVMPI_INSTALL_PKGCONFIGDIR})

# share/doc/qvmpi: the README, the licence in Debian's machine-readable
# copyright format, and the changelog compressed as Debian keeps it
# (gzip -9n: no name or time stamp, so the same sources give the same bytes).
set(QVMPI_INSTALL_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/qvmpi)
set(qvmpi_changelog_gz ${PROJECT_BINARY_DIR}/changelog.gz)
add_custom_command(OUTPUT ${qvmpi_changelog_gz}
  COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/packaging/debian/changelog > ${qvmpi_changelog_gz}
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog VERBATIM)
add_custom_target(qvmpi_changelog ALL DEPENDS ${qvmpi_changelog_gz})
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/packaging/debian/copyright
              ${qvmpi_changelog_gz}
        DESTINATION ${QVMPI_INSTALL_DOCDIR})
