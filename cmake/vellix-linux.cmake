# The Linux product: the hidraw backend and libvellix.so over it.
set(VELLIX_HAVE_LINUX_BACKEND ON)

# The backend alone, for hosts that link the core statically (the flasher).
add_library(vellix_platform_linux STATIC device/platform_linux.cpp)
target_link_libraries(vellix_platform_linux PUBLIC vellix_core)
target_compile_definitions(vellix_platform_linux PUBLIC VELLIX_HAVE_LINUX_BACKEND=1)

# libvellix.so: built from the sources with hidden visibility, so that no
# symbol of the core leaks, and a version script that names the five exports.
# The bind file chooses the tree it works over: /sys and /dev for the product,
# a fake tree for tests/threads, which builds the library a second time.
function(vellix_linux_library name bind)
  add_library(${name} SHARED
    ${bind}
    ${PROJECT_SOURCE_DIR}/interface/exports.cpp
    ${PROJECT_SOURCE_DIR}/interface/frame.cpp
    ${PROJECT_SOURCE_DIR}/device/platform_linux.cpp
    ${PROJECT_SOURCE_DIR}/device/device_link.cpp
    ${PROJECT_SOURCE_DIR}/protocol/packet.cpp
    ${PROJECT_SOURCE_DIR}/protocol/hex_record.cpp
    ${PROJECT_SOURCE_DIR}/protocol/commands.cpp
  )
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}
    PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include> $<INSTALL_INTERFACE:include>)
  set_target_properties(${name} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}
    LINK_DEPENDS ${PROJECT_SOURCE_DIR}/interface/libvellix.map)
  target_link_options(${name} PRIVATE
    -Wl,--version-script=${PROJECT_SOURCE_DIR}/interface/libvellix.map -Wl,--no-undefined)
endfunction()
vellix_linux_library(vellix ${PROJECT_SOURCE_DIR}/interface/bind_linux.cpp)

include(GNUInstallDirs)
install(TARGETS vellix LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES include/vellix/vellix.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vellix)
install(FILES udev/70-vellix.rules DESTINATION lib/udev/rules.d)
