# The Linux product: the hidraw backend and libvellix.so over it.
set(VELLIX_HAVE_LINUX_BACKEND ON)

# The backend, for the library and for programs that link the layers (the flasher).
vellix_layer(vellix_backend_linux SOURCES device/linux/hidraw.cpp USES vellix_device)
vellix_layer(vellix_system_linux SOURCES host/system_linux.cpp USES vellix_backend_linux)
vellix_layer(vellix_bind_linux SOURCES USES vellix_exports vellix_system_linux)

# libvellix.so: the exports over the hidraw backend, with hidden visibility,
# so that no symbol of the core leaks, and a version script that names the
# five exports. `binding` is the layer that binds it to a tree: /sys and /dev
# for the product, a fake tree for tests/threads, which builds the library a
# second time.
function(vellix_linux_library name binding)
  add_library(${name} SHARED)
  target_link_libraries(${name} PRIVATE ${binding})
  target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include> $<INSTALL_INTERFACE:include>)
  set_target_properties(${name} PROPERTIES
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR})
  vellix_version_script(${name} ${PROJECT_SOURCE_DIR}/exports/libvellix.map)
endfunction()
vellix_linux_library(vellix vellix_bind_linux)
# Its install: cmake/vellix-install.cmake.
