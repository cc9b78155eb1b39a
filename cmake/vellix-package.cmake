# The CMake package: after `cmake --install`, a project finds the libraries
# with find_package(Vellix) and links Vellix::flash (whole files over one
# link, vellix_flash.h) or Vellix::vellix (the five exports, vellix.h), each
# with its simulated twin, Vellix::flash-sim or Vellix::vellix-sim. The
# flash library's rules are in cmake/vellix-api.cmake (component flash).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS vellix vellix-sim EXPORT VellixTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES include/vellix/vellix_sim.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vellix)
install(EXPORT VellixTargets NAMESPACE Vellix:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Vellix)

configure_package_config_file(cmake/VellixConfig.cmake.in ${PROJECT_BINARY_DIR}/VellixConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Vellix)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/VellixConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/VellixConfig.cmake ${PROJECT_BINARY_DIR}/VellixConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Vellix)
