# libvellix-sim.so: the five exports over the simulated world, with a strict
# bootloader attached at load and the control interface of vellix_sim.h, so
# that hosts and bindings run without hardware.
add_library(vellix-sim SHARED)
target_link_libraries(vellix-sim PRIVATE vellix_bind_simulated vellix_sim_control)
target_include_directories(vellix-sim
  PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include> $<INSTALL_INTERFACE:include>)
set_target_properties(vellix-sim PROPERTIES
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR})
vellix_version_script(vellix-sim ${PROJECT_SOURCE_DIR}/exports/libvellix-sim.map)
