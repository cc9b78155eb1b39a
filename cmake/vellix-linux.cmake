# The Linux product: the hidraw backend and libvellix.so over it.
set(VELLIX_HAVE_LINUX_BACKEND ON)

# The backend alone, for hosts that link the core statically (the flasher).
add_library(vellix_platform_linux STATIC device/platform_linux.cpp)
target_link_libraries(vellix_platform_linux PUBLIC vellix_core)
target_compile_definitions(vellix_platform_linux PUBLIC VELLIX_HAVE_LINUX_BACKEND=1)

# libvellix.so: built from the sources with hidden visibility, so that no
# symbol of the core leaks, and a version script that names the five exports.
add_library(vellix SHARED
  interface/exports.cpp
  interface/frame.cpp
  interface/bind_linux.cpp
  device/platform_linux.cpp
  device/device_link.cpp
  protocol/packet.cpp
  protocol/hex_record.cpp
  protocol/commands.cpp
)
target_include_directories(vellix PRIVATE ${PROJECT_SOURCE_DIR}
  PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include> $<INSTALL_INTERFACE:include>)
set_target_properties(vellix PROPERTIES
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR}
  LINK_DEPENDS ${PROJECT_SOURCE_DIR}/interface/libvellix.map)
target_link_options(vellix PRIVATE
  -Wl,--version-script=${PROJECT_SOURCE_DIR}/interface/libvellix.map -Wl,--no-undefined)

include(GNUInstallDirs)
install(TARGETS vellix LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES include/vellix/vellix.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vellix)
install(FILES udev/70-vellix.rules DESTINATION lib/udev/rules.d)
