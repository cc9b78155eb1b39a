# The layers and their sources, each named once. Dependencies point one way:
#
#   hosts (cli, exports, api) -> wiring (host) -> the host's engine -> engine -> protocol
#   the host's engine, the exports -> device
#   the exports -> protocol; the web page -> engine
#
# and beside the engine the hosts use the system's SHA-256 (digest).
#
# and the simulated world (sim) stands beside the platform backends as one
# more. The project makes one object library of each layer (vellix_layer
# below) and links it into every product that needs it; the fuzz build
# (tests/fuzz) and the web build (web/) are projects of their own, with
# other compilers, and compile the same lists.
get_filename_component(VELLIX_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)

# The link over the backend interface (device/backend.h), the do-nothing
# backend, and the Win32 backend's search over its seam of system calls
# (device/win32/calls.h), whose tests fill it with the simulated world.
set(VELLIX_DEVICE_SOURCES device/device_link.cpp device/null/backend.cpp
  device/win32/walk.cpp device/win32/search.cpp device/win32/backend.cpp device/win32/ports.cpp)
# Frames, commands and the judging of replies: no I/O, no other layer.
set(VELLIX_PROTOCOL_SOURCES protocol/packet.cpp protocol/commands.cpp protocol/record_text.cpp)
# The engine: file checking, send plan, image, the session machine and the
# replies it left owed. No I/O, no device, no system header, no thread, no
# exception let out: what the web build runs in a browser.
set(VELLIX_ENGINE_SOURCES
  flash/hex_file.cpp flash/file_kind.cpp flash/send_plan.cpp flash/image.cpp flash/record_plan.cpp
  flash/session_machine.cpp flash/late_replies.cpp flash/verdict.cpp flash/text.cpp)
# The host's engine: the machine's blocking driver and the session over one
# device link, and opening an input without waiting (the one system header:
# telling one file from another).
set(VELLIX_HOST_ENGINE_SOURCES host/input_file.cpp host/link_driver.cpp host/session.cpp)
# SHA-256 from the system's crypto library, for the hosts (digest/sha256.h):
# the pure part, and one binding per system.
set(VELLIX_DIGEST_SOURCES digest/sha256_common.cpp)
set(VELLIX_DIGEST_NETTLE_SOURCES digest/sha256_nettle.cpp)
set(VELLIX_DIGEST_WIN32_SOURCES digest/sha256_win32.cpp)
set(VELLIX_SIM_SOURCES sim/world.cpp sim/bootloader.cpp sim/record_faults.cpp sim/backend.cpp)
# A simulated system of boards over the world, on the engine's clock: the
# flasher's --simulate, the engine's tests and the benchmarks.
set(VELLIX_SIM_SYSTEM_SOURCES sim/simulated_system.cpp)
# The exports and their call guard, over whichever system a product wires
# (host/system_*.cpp).
set(VELLIX_EXPORTS_SOURCES exports/exports.cpp exports/exchange.cpp exports/call_guard.cpp)
# The C interface for hosts (include/vellix/vellix_flash.h) over the engine,
# whichever system a product wires (host/system_*.cpp).
set(VELLIX_API_SOURCES api/file_api.cpp api/flash_api.cpp api/text.cpp)
# The flasher's front end: arguments, output, the process, --simulate.
set(VELLIX_CLI_SOURCES
  cli/arguments.cpp cli/batch_progress.cpp cli/batch_run.cpp cli/board_flash.cpp cli/commands.cpp cli/flasher.cpp
  cli/flasher_devices.cpp cli/flasher_dry_run.cpp cli/flasher_file.cpp cli/flasher_outputs.cpp cli/options.cpp cli/station_log.cpp
  cli/numbers.cpp cli/output.cpp cli/output_file.cpp cli/process.cpp cli/progress.cpp cli/reply_watch.cpp
  cli/sim_options.cpp cli/terminal.cpp cli/text.cpp cli/verdict.cpp)

foreach(layer DEVICE PROTOCOL ENGINE HOST_ENGINE DIGEST DIGEST_NETTLE DIGEST_WIN32 SIM SIM_SYSTEM EXPORTS API CLI)
  list(TRANSFORM VELLIX_${layer}_SOURCES PREPEND ${VELLIX_ROOT}/)
endforeach()

# vellix_layer(NAME SOURCES file... [USES layer...] [LIBS library...] [SEES folder...])
#
# NAME_objects compiles the sources once. NAME carries those objects, and
# through the layers it USES theirs, into every target that links it: an
# object library passes its objects only to the targets that name it
# directly, never further. LIBS are what the objects need at link time.
# SEES: the sources are compiled seeing only these folders of the tree, so
# that an include from any other layer fails the build; whoever uses the
# layer still sees the whole tree.
function(vellix_layer name)
  cmake_parse_arguments(L "" "" "SOURCES;USES;LIBS;SEES" ${ARGN})
  # No sources: a product's set of layers, by one name.
  if(NOT L_SOURCES)
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${L_USES} ${L_LIBS})
    return()
  endif()
  add_library(${name}_objects OBJECT ${L_SOURCES})
  # A library built of layers exports only what its version script names
  # (a PE file: its .def); no symbol of the code leaks.
  if(NOT WIN32)
    set_target_properties(${name}_objects PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  endif()
  if(L_SEES)
    # A view of the tree with only those folders in it.
    set(view ${CMAKE_BINARY_DIR}/layer-views/${name})
    file(REMOVE_RECURSE ${view})
    file(MAKE_DIRECTORY ${view})
    foreach(folder IN LISTS L_SEES)
      file(CREATE_LINK ${VELLIX_ROOT}/${folder} ${view}/${folder} SYMBOLIC)
    endforeach()
    target_include_directories(${name}_objects PRIVATE ${view} INTERFACE ${VELLIX_ROOT})
    set(link INTERFACE)
  else()
    target_include_directories(${name}_objects PUBLIC ${VELLIX_ROOT})
    set(link PUBLIC)
  endif()
  foreach(use IN LISTS L_USES)
    target_link_libraries(${name}_objects ${link} ${use}_objects)
  endforeach()
  target_link_libraries(${name}_objects PUBLIC ${L_LIBS})
  add_library(${name} INTERFACE)
  target_sources(${name} INTERFACE $<TARGET_OBJECTS:${name}_objects>)
  target_link_libraries(${name} INTERFACE ${name}_objects ${L_USES})
endfunction()

# vellix_version_script(TARGET map): the shared library exports only what
# the version script names, and is relinked when it changes. The path goes
# to the linker as one argument: -Wl, would split it at a comma.
function(vellix_version_script target map)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
  target_link_options(${target} PRIVATE "SHELL:-Xlinker \"--version-script=${map}\"" -Wl,--no-undefined)
endfunction()
