# The flash library for hosts: the C interface of include/vellix/vellix_flash.h
# over the engine, wired to one system each (host/system_*.cpp), as
# libvellix-flash.so and libvellix-flash-sim.so (Linux) or VellixFlash.dll and
# VellixFlashSim.dll (Windows, every architecture a tree builds). Apart from
# the exports' libraries, so that Vellix.dll keeps its five exports and its
# imports.
#
# The interface's version is the header's; its major is the Linux SONAME
# (libvellix-flash.so.1): a new major is a new library beside the old one.
file(STRINGS ${PROJECT_SOURCE_DIR}/include/vellix/vellix_flash.h vellix_api_lines
     REGEX "^#define VELLIX_FLASH_API_(MAJOR|MINOR) ")
string(REGEX REPLACE ".*MAJOR ([0-9]+).*" "\\1" VELLIX_FLASH_API_MAJOR "${vellix_api_lines}")
string(REGEX REPLACE ".*MINOR ([0-9]+).*" "\\1" VELLIX_FLASH_API_MINOR "${vellix_api_lines}")

vellix_layer(vellix_api SOURCES ${VELLIX_API_SOURCES} USES vellix_flash vellix_digest)
target_include_directories(vellix_api_objects PUBLIC ${PROJECT_SOURCE_DIR}/include)
target_compile_definitions(vellix_api_objects PRIVATE
  VELLIX_FLASH_SOVERSION=${VELLIX_FLASH_API_MAJOR} VELLIX_LIBRARY_VERSION="${PROJECT_VERSION}")
vellix_layer(vellix_api_simulated SOURCES ${PROJECT_SOURCE_DIR}/api/simulation.cpp USES vellix_api vellix_sim)

if(WIN32)
  vellix_layer(vellix_api_win32 SOURCES USES vellix_api vellix_system_win32)

  # vellix_flash_dll(TARGET binding def): the DLL, its import library
  # <name>.lib beside it (its path in VELLIX_<TARGET>_IMPORT_LIB), nothing
  # exported but the .def's list.
  function(vellix_flash_dll target binding def)
    add_library(${target} SHARED ${PROJECT_SOURCE_DIR}/exports/dllmain.cpp ${def})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/include)
    target_link_libraries(${target} PRIVATE ${binding})
    set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME ${target})
    target_link_options(${target} PRIVATE -Wl,--exclude-all-symbols $<$<CONFIG:Release,MinSizeRel>:-s>)
    vellix_import_library(${target} ${def} lib)
    set(VELLIX_${target}_IMPORT_LIB ${lib} PARENT_SCOPE)
  endfunction()
  vellix_flash_dll(VellixFlash vellix_api_win32 ${PROJECT_SOURCE_DIR}/api/vellix-flash.def)
  vellix_flash_dll(VellixFlashSim vellix_api_simulated ${PROJECT_SOURCE_DIR}/api/vellix-flash-sim.def)

  # In the release, beside Vellix.dll: the DLLs (the twin too) and their
  # import libraries in this architecture's folder, the headers and the
  # .defs once.
  install(TARGETS VellixFlash VellixFlashSim
    RUNTIME DESTINATION ${VELLIX_WINDOWS_ARCH} ARCHIVE DESTINATION ${VELLIX_WINDOWS_ARCH})
  install(FILES ${VELLIX_VellixFlash_IMPORT_LIB} ${VELLIX_VellixFlashSim_IMPORT_LIB} DESTINATION ${VELLIX_WINDOWS_ARCH})
  install(FILES api/vellix-flash.def api/vellix-flash-sim.def DESTINATION .)
  install(FILES include/vellix/vellix_flash.h include/vellix/vellix_flash_sim.h DESTINATION include/vellix)
elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  vellix_layer(vellix_api_linux SOURCES USES vellix_api vellix_system_linux)

  # vellix_flash_library(TARGET binding map export-name): hidden visibility
  # and a version script that names the vellix_ functions, under the node
  # VELLIX_FLASH_<major>.
  function(vellix_flash_library target binding map export_name)
    add_library(${target} SHARED)
    target_link_libraries(${target} PRIVATE ${binding})
    target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include> $<INSTALL_INTERFACE:include>)
    set_target_properties(${target} PROPERTIES
      VERSION ${VELLIX_FLASH_API_MAJOR}.${VELLIX_FLASH_API_MINOR}.0
      SOVERSION ${VELLIX_FLASH_API_MAJOR}
      EXPORT_NAME ${export_name})
    vellix_version_script(${target} ${map})
  endfunction()
  vellix_flash_library(vellix-flash vellix_api_linux ${PROJECT_SOURCE_DIR}/api/libvellix-flash.map flash)
  vellix_flash_library(vellix-flash-sim vellix_api_simulated ${PROJECT_SOURCE_DIR}/api/libvellix-flash.map flash-sim)
  add_library(Vellix::flash ALIAS vellix-flash)
  add_library(Vellix::flash-sim ALIAS vellix-flash-sim)

  # Installed with the other libraries (cmake/vellix-install.cmake).
endif()

# Also in the ThreadSanitizer build: its sessions on several threads, and
# the cancel from another.
if(VELLIX_TESTS OR VELLIX_TSAN)
  add_subdirectory(api/tests)
endif()
