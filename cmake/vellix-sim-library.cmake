# libvellix-sim.so: the five exports over the simulated world, with a strict
# bootloader attached at load and the control interface of vellix_sim.h, so
# that hosts and bindings run without hardware.
add_library(vellix-sim SHARED
  interface/exports.cpp
  interface/frame.cpp
  interface/bind_simulated.cpp
  device/platform_simulated.cpp
  device/device_link.cpp
  protocol/packet.cpp
  protocol/hex_record.cpp
  protocol/commands.cpp
  sim/world.cpp
  sim/bootloader.cpp
  sim/control.cpp
)
target_include_directories(vellix-sim PRIVATE ${PROJECT_SOURCE_DIR}
  PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include> $<INSTALL_INTERFACE:include>)
set_target_properties(vellix-sim PROPERTIES
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR}
  LINK_DEPENDS ${PROJECT_SOURCE_DIR}/interface/libvellix-sim.map)
target_link_options(vellix-sim PRIVATE
  -Wl,--version-script=${PROJECT_SOURCE_DIR}/interface/libvellix-sim.map -Wl,--no-undefined)
