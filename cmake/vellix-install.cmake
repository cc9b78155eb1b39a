# What `cmake --install` puts in place on Linux: the flasher on PATH with its
# man page and bash completion, the udev rule, the libraries, their headers
# and the CMake package. Each file belongs to one component, one Debian
# package each (cmake/vellix-deb.cmake):
#   flasher          bin/vellix, vellix(1), the completion, the udev rule
#   lib<name>        one per library, its SONAME's file and link
#   dev              headers, the libraries' .so links, the CMake package
# Included after the targets exist; libraries that this tree does not build
# are left out.
#
# On Windows the install is the release folder of cmake/vellix-windows.cmake,
# to which this adds the flasher (built in the x86 tree, it serves every
# host) and the README at the top.
if(WIN32)
  if(TARGET vellix_cli)
    install(TARGETS vellix_cli RUNTIME DESTINATION .)
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/README.txt ${PROJECT_BINARY_DIR}/README.txt @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/README.txt ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION .)
  return()
endif()

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The libraries, by target name: libvellix.so (the real device),
# libvellix-sim.so (the simulated one), and the engine's C API over each.
set(VELLIX_INSTALLED_LIBRARIES)
foreach(lib vellix vellix-sim vellix-flash vellix-flash-sim)
  if(TARGET ${lib})
    list(APPEND VELLIX_INSTALLED_LIBRARIES ${lib})
    install(TARGETS ${lib} EXPORT VellixTargets
      LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib${lib} NAMELINK_COMPONENT dev
      INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  endif()
endforeach()
file(GLOB vellix_headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/include/vellix/*.h)
install(FILES ${vellix_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vellix COMPONENT dev)

# The CMake package: after `cmake --install`, a project finds the libraries
# with find_package(Vellix 1.0 COMPONENTS flash) and links Vellix::flash
# (whole files over one link, vellix_flash.h) or Vellix::vellix (the five
# exports, vellix.h), each with its simulated twin, Vellix::flash-sim or
# Vellix::vellix-sim. Its version is the C interface's, not the release's
# (cmake/VellixConfig.cmake.in).
install(EXPORT VellixTargets NAMESPACE Vellix:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Vellix COMPONENT dev)
configure_package_config_file(cmake/VellixConfig.cmake.in ${PROJECT_BINARY_DIR}/VellixConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Vellix)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/VellixConfigVersion.cmake
  VERSION ${VELLIX_FLASH_API_MAJOR}.${VELLIX_FLASH_API_MINOR} COMPATIBILITY SameMajorVersion)

# Each library in a line: its pkg-config file's description and its Debian
# package's summary (cmake/vellix-deb.cmake).
set(vellix_lib_summary_vellix "library for USB HID bootloaders (04D8:003C)")
set(vellix_lib_summary_vellix-sim "simulated USB HID bootloader behind the Vellix calls")
set(vellix_lib_summary_vellix-flash "flash engine for USB HID bootloaders (04D8:003C)")
set(vellix_lib_summary_vellix-flash-sim "flash engine over a simulated USB HID bootloader")

# pkg-config files, one per library (`pkg-config --cflags --libs
# vellix-flash`), found wherever the prefix is moved: the prefix is taken
# from the file's own folder. The flash library's version is its
# interface's, the exports' that of their library.
file(RELATIVE_PATH vellix_pc_prefix ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" vellix_pc_prefix "${vellix_pc_prefix}")
foreach(lib IN LISTS VELLIX_INSTALLED_LIBRARIES)
  set(vellix_pc_name ${lib})
  if(lib MATCHES "^vellix-flash")
    set(vellix_pc_version ${VELLIX_FLASH_API_MAJOR}.${VELLIX_FLASH_API_MINOR})
  else()
    get_target_property(vellix_pc_version ${lib} VERSION)
  endif()
  set(vellix_pc_description "${vellix_lib_summary_${lib}}")
  configure_file(packaging/vellix-flash.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/${lib}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${lib}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
endforeach()
install(FILES ${PROJECT_BINARY_DIR}/VellixConfig.cmake ${PROJECT_BINARY_DIR}/VellixConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Vellix COMPONENT dev)

# udev reads rules from /usr/lib/udev/rules.d (where a package puts them)
# and /usr/local/lib/udev/rules.d: <prefix>/lib/udev/rules.d under either
# prefix. Under another one, name a folder udev reads (/etc/udev/rules.d).
set(VELLIX_UDEV_RULES_DIR lib/udev/rules.d CACHE PATH
  "Where the udev rule goes, relative to the install prefix or absolute")
install(FILES udev/70-vellix.rules DESTINATION ${VELLIX_UDEV_RULES_DIR} COMPONENT flasher)

if(NOT TARGET vellix_cli)
  return()
endif()
install(TARGETS vellix_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT flasher)

# The man page and the bash completion, made from the built program's own
# --help (packaging/help-docs.cmake), so that they follow it as it changes.
# Without help2man the tree has no man page, and says so.
find_program(VELLIX_HELP2MAN help2man)
if(NOT VELLIX_HELP2MAN)
  message(STATUS "help2man not found: vellix(1) is not made (apt-get install help2man)")
endif()
cmake_path(ABSOLUTE_PATH VELLIX_UDEV_RULES_DIR BASE_DIRECTORY ${CMAKE_INSTALL_PREFIX} OUTPUT_VARIABLE vellix_udev_rule)
string(APPEND vellix_udev_rule /70-vellix.rules)
set(vellix_docs ${PROJECT_BINARY_DIR}/docs)
set(VELLIX_COMPLETION ${vellix_docs}/vellix.bash)
set(VELLIX_MAN_PAGE ${vellix_docs}/vellix.1)
set(vellix_doc_outputs ${VELLIX_COMPLETION})
if(VELLIX_HELP2MAN)
  list(APPEND vellix_doc_outputs ${VELLIX_MAN_PAGE} ${VELLIX_MAN_PAGE}.gz)
endif()
# help2man dates the page by SOURCE_DATE_EPOCH (the last commit's time, that
# scripts/package.sh sets): the page is made anew when that changes too.
set(vellix_source_date ${PROJECT_BINARY_DIR}/source-date-epoch)
add_custom_target(vellix_source_date
  COMMAND ${CMAKE_COMMAND} -DOUT=${vellix_source_date} -P ${PROJECT_SOURCE_DIR}/packaging/source-date.cmake
  BYPRODUCTS ${vellix_source_date}
  VERBATIM)
# The sanitizer build's program must not fail the build over a leak report.
add_custom_command(OUTPUT ${vellix_doc_outputs}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${vellix_docs}
  COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
          ${CMAKE_COMMAND} -DVELLIX=$<TARGET_FILE:vellix_cli>
          -DTEMPLATE=${PROJECT_SOURCE_DIR}/packaging/vellix-completion.bash.in
          -DCOMPLETION=${VELLIX_COMPLETION} -DMAN=${VELLIX_MAN_PAGE} -DHELP2MAN=${VELLIX_HELP2MAN}
          -DUDEV_RULE=${vellix_udev_rule}
          -P ${PROJECT_SOURCE_DIR}/packaging/help-docs.cmake
  DEPENDS vellix_cli ${vellix_source_date} ${PROJECT_SOURCE_DIR}/packaging/help-docs.cmake
          ${PROJECT_SOURCE_DIR}/packaging/vellix-completion.bash.in
  COMMENT "vellix(1) and the bash completion, from vellix --help"
  VERBATIM)
add_custom_target(vellix_help_docs ALL DEPENDS ${vellix_doc_outputs})

install(FILES ${VELLIX_COMPLETION} RENAME vellix
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions COMPONENT flasher)
if(VELLIX_HELP2MAN)
  install(FILES ${VELLIX_MAN_PAGE}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT flasher)
endif()

# The completion against the program it completes, and the man page against
# its --help (tests/package).
if(VELLIX_TESTS)
  add_test(NAME bash_completion
    COMMAND bash ${PROJECT_SOURCE_DIR}/tests/package/completion_test.sh ${VELLIX_COMPLETION} $<TARGET_FILE:vellix_cli>)
  set_tests_properties(bash_completion PROPERTIES LABELS package)
  if(VELLIX_HELP2MAN)
    add_test(NAME man_page
      COMMAND bash ${PROJECT_SOURCE_DIR}/tests/package/man_test.sh ${VELLIX_MAN_PAGE}.gz $<TARGET_FILE:vellix_cli>)
    set_tests_properties(man_page PROPERTIES LABELS package)
  endif()
endif()
