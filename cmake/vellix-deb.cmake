# The Debian packages, made by cpack from the components of
# cmake/vellix-install.cmake (scripts/package.sh runs it in a release tree
# configured with -DCMAKE_INSTALL_PREFIX=/usr):
#   vellix            the flasher, vellix(1), the bash completion, the udev rule
#   lib<name><N>      one per library, named after its SONAME (libvellix0 ...)
#   libvellix-dev     headers, the .so links, the CMake package
# A flasher user installs one package; the flasher carries the engine in
# itself and needs none of the libraries.
set(vellix_debian ${PROJECT_SOURCE_DIR}/packaging/debian)
set(VELLIX_DEB_RELEASE 1 CACHE STRING "The Debian revision of the packages (the N in <version>-N)")
set(vellix_deb_version ${PROJECT_VERSION}-${VELLIX_DEB_RELEASE})

# The changelog's latest entry names the package's version and its maintainer.
file(STRINGS ${vellix_debian}/changelog vellix_changelog)
list(GET vellix_changelog 0 vellix_changelog_head)
if(NOT vellix_changelog_head MATCHES "^vellix \\(([^)]+)\\)")
  message(FATAL_ERROR "packaging/debian/changelog does not start with an entry for vellix")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL vellix_deb_version)
  message(WARNING "packaging/debian/changelog's latest entry is ${CMAKE_MATCH_1}, the packages are "
                  "${vellix_deb_version}: add an entry for this version")
endif()
foreach(line IN LISTS vellix_changelog)
  if(line MATCHES "^ -- (.+ <[^>]+>)  ")
    set(vellix_maintainer "${CMAKE_MATCH_1}")
    break()
  endif()
endforeach()

# changelog.Debian.gz, the same bytes every build (gzip -n: no name, no time).
set(vellix_changelog_gz ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz)
add_custom_command(OUTPUT ${vellix_changelog_gz}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/debian
  COMMAND gzip -9nc ${vellix_debian}/changelog > ${vellix_changelog_gz}
  DEPENDS ${vellix_debian}/changelog
  COMMENT "changelog.Debian.gz")
add_custom_target(vellix_deb_changelog ALL DEPENDS ${vellix_changelog_gz})

# vellix_deb_component(COMPONENT PACKAGE SECTION SUMMARY DESCRIPTION...):
# one package, its copyright and changelog in its own doc folder (installed
# only into the package, not by a plain `cmake --install`).
set(CPACK_COMPONENTS_ALL)
function(vellix_deb_component component package section summary)
  string(TOUPPER ${component} c)
  list(JOIN ARGN "\n" text)
  set(CPACK_DEBIAN_${c}_PACKAGE_NAME ${package} PARENT_SCOPE)
  set(CPACK_DEBIAN_${c}_PACKAGE_SECTION ${section} PARENT_SCOPE)
  set(CPACK_DEBIAN_${c}_DESCRIPTION "${summary}\n${text}" PARENT_SCOPE)
  set(CPACK_COMPONENTS_ALL ${CPACK_COMPONENTS_ALL} ${component} PARENT_SCOPE)
  install(FILES ${vellix_debian}/copyright ${vellix_changelog_gz}
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component} EXCLUDE_FROM_ALL)
endfunction()

vellix_deb_component(flasher vellix electronics "flasher for USB HID bootloaders (04D8:003C)"
  "vellix programs Intel HEX files into the bootloader of a USB device that,"
  "while its bootloader runs, is a HID device with vendor ID 0x04D8 and product"
  "ID 0x003C. It checks the whole file before it touches the device, and has a"
  "simulated device built in (--simulate) to try everything without hardware."
  "."
  "The package holds the udev rule that lets the plugdev group, and whoever"
  "sits at the machine, open the device.")
set(CPACK_DEBIAN_FLASHER_PACKAGE_CONTROL_EXTRA ${vellix_debian}/postinst ${vellix_debian}/postrm)

# Each library package: its summary (vellix_lib_summary_*, in
# cmake/vellix-install.cmake, which its pkg-config file shares) and its text.
set(vellix_lib_text_vellix
  "Five C calls that drive the bootloader of a USB HID device (04D8:003C) over"
  "Linux hidraw: whether the device is present, erase, program one Intel HEX"
  "record, read the bootloader's version, start the application."
  "."
  "The udev rule that lets users open the device comes with the package vellix.")
set(vellix_lib_text_vellix-sim
  "The five C calls of libvellix0 over a strict simulated device that checks"
  "every frame and keeps a flash image, with calls that steer it (faults, the"
  "memory map, the version) and read its flash: for testing host programs"
  "without hardware.")
set(vellix_lib_text_vellix-flash
  "A C interface to the engine of the flasher vellix: it checks a whole Intel"
  "HEX file, then erases, programs and checks the device over Linux hidraw.")
set(vellix_lib_text_vellix-flash-sim
  "The C interface of libvellix-flash over the strict simulated device of"
  "libvellix-sim, for testing host programs without hardware.")

set(vellix_lib_packages)
foreach(lib IN LISTS VELLIX_INSTALLED_LIBRARIES)
  get_target_property(soversion ${lib} SOVERSION)
  set(package lib${lib}${soversion})
  list(APPEND vellix_lib_packages lib${lib})
  vellix_deb_component(lib${lib} ${package} libs "${vellix_lib_summary_${lib}}" ${vellix_lib_text_${lib}})
  # The libraries of the real device want the udev rule, which is vellix's.
  if(lib MATCHES "^vellix(-flash)?$")
    string(TOUPPER lib${lib} c)
    set(CPACK_DEBIAN_${c}_PACKAGE_RECOMMENDS vellix)
  endif()
endforeach()

vellix_deb_component(dev libvellix-dev libdevel "development files for the Vellix libraries"
  "The headers, the libraries' .so links, their pkg-config files"
  "(vellix-flash, vellix-flash-sim, vellix, vellix-sim) and the CMake package"
  "(find_package(Vellix 1.0 COMPONENTS flash): Vellix::flash, Vellix::flash-sim,"
  "Vellix::vellix, Vellix::vellix-sim)"
  "for building programs on the Vellix libraries.")
set(CPACK_COMPONENT_DEV_DEPENDS ${vellix_lib_packages})

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_PACKAGE_NAME vellix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${VELLIX_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SOURCE vellix)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${vellix_maintainer}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${PROJECT_HOMEPAGE_URL})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
# Each package finished as Debian's tools would (packaging/deb-finish.cmake).
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/deb-finish.cmake)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/deb)
include(CPack)

# Everything the packages hold, for scripts/package.sh to build alone.
add_custom_target(vellix_packaged)
add_dependencies(vellix_packaged vellix_deb_changelog ${VELLIX_INSTALLED_LIBRARIES})
if(TARGET vellix_cli)
  add_dependencies(vellix_packaged vellix_cli vellix_help_docs)
endif()
