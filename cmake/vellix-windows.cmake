# The Windows product: Vellix.dll over the real Win32 services, its import
# libraries, its release folder, and the tests that run it under Wine.
enable_language(RC)

# The DLL and every test program side by side, as a host would have them.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)

# The DLL needs Windows Vista (6.0) or later (CancelIoEx, GetTickCount64), and
# every program built here says so in its PE header, not ld's default 4.0.
add_link_options(LINKER:--major-os-version,6,--minor-os-version,0,--major-subsystem-version,6,--minor-subsystem-version,0)

# The exports linked statically into a program (the demo, the unit tests)
# are not imported from a DLL.
target_compile_definitions(vellix_exports_sim INTERFACE VELLIX_STATIC)
target_compile_definitions(vellix_exports_null INTERFACE VELLIX_STATIC)

add_library(vellix_platform_win32 STATIC device/platform_win32.cpp)
target_link_libraries(vellix_platform_win32 PUBLIC vellix_core setupapi)

add_library(Vellix SHARED
  interface/exports.cpp
  interface/frame.cpp
  interface/bind_win32.cpp
  interface/dllmain.cpp
  interface/vellix.def
  interface/vellix.rc
)
target_include_directories(Vellix PUBLIC ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(Vellix PRIVATE vellix_platform_win32)
target_compile_definitions(Vellix PRIVATE
  VELLIX_BUILDING
  VELLIX_VERSION_MAJOR=${PROJECT_VERSION_MAJOR}
  VELLIX_VERSION_MINOR=${PROJECT_VERSION_MINOR}
  VELLIX_VERSION_PATCH=${PROJECT_VERSION_PATCH}
)
# Vellix.dll, beside the GNU import library libVellix.dll.a. Nothing but the
# .def's list is exported: mingw's automatic export of every symbol is off.
set_target_properties(Vellix PROPERTIES PREFIX "" OUTPUT_NAME Vellix)
target_link_options(Vellix PRIVATE -Wl,--exclude-all-symbols $<$<CONFIG:Release,MinSizeRel>:-s>)

# VellixSim.dll: the same five exports over the simulated world, and the
# control interface of vellix_sim.h, for hosts without hardware.
add_library(VellixSim SHARED
  interface/exports.cpp
  interface/frame.cpp
  interface/bind_simulated.cpp
  interface/dllmain.cpp
  sim/control.cpp
  interface/vellix-sim.def
)
target_include_directories(VellixSim PUBLIC ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(VellixSim PRIVATE vellix_sim)
target_compile_definitions(VellixSim PRIVATE VELLIX_BUILDING)
set_target_properties(VellixSim PROPERTIES PREFIX "" OUTPUT_NAME VellixSim)
target_link_options(VellixSim PRIVATE -Wl,--exclude-all-symbols $<$<CONFIG:Release,MinSizeRel>:-s>)

# Vellix.lib, the import library for other Windows compilers, from the .def.
find_program(VELLIX_DLLTOOL NAMES i686-w64-mingw32-dlltool REQUIRED)
set(VELLIX_IMPORT_LIB ${PROJECT_BINARY_DIR}/bin/Vellix.lib)
add_custom_command(TARGET Vellix POST_BUILD
  COMMAND ${VELLIX_DLLTOOL} -m i386 -d ${PROJECT_SOURCE_DIR}/interface/vellix.def -D Vellix.dll
          -l ${VELLIX_IMPORT_LIB}
  BYPRODUCTS ${VELLIX_IMPORT_LIB}
  COMMENT "Import library Vellix.lib"
  VERBATIM)

# The release folder: cmake --install build/win --prefix dist/Vellix-<version>-win32
install(TARGETS Vellix RUNTIME DESTINATION . ARCHIVE DESTINATION .)
install(FILES ${VELLIX_IMPORT_LIB} interface/vellix.def DESTINATION .)
install(FILES include/vellix/vellix.h DESTINATION include/vellix)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_FILE_NAME Vellix-${PROJECT_VERSION}-win32)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/dist)
include(CPack)

# Wine tests. Each test program runs through tests/wine/wine-run.sh in one
# throwaway prefix that the fixture wine_prefix makes once per ctest run.
if(VELLIX_TESTS)
  enable_testing()
  find_program(VELLIX_WINE wine)
  find_program(VELLIX_OBJDUMP NAMES i686-w64-mingw32-objdump REQUIRED)
  set(VELLIX_PYTHON /usr/bin/python3)  # Debian's interpreter, whatever python3 is first on PATH
  set(VELLIX_WINE_STATE ${PROJECT_BINARY_DIR}/wine-prefix.path)

  # vellix_wine_test(NAME name [EMPTY_STDOUT] COMMAND exe args...)
  function(vellix_wine_test)
    cmake_parse_arguments(W "EMPTY_STDOUT" "NAME" "COMMAND" ${ARGN})
    set(opts)
    if(W_EMPTY_STDOUT)
      list(APPEND opts --empty-stdout)
    endif()
    list(POP_FRONT W_COMMAND exe)
    if(TARGET ${exe})
      set(exe $<TARGET_FILE:${exe}>)
    endif()
    add_test(NAME ${W_NAME}
      COMMAND bash ${PROJECT_SOURCE_DIR}/tests/wine/wine-run.sh ${VELLIX_WINE_STATE} ${opts} -- ${exe} ${W_COMMAND})
    set_tests_properties(${W_NAME} PROPERTIES LABELS wine FIXTURES_REQUIRED wine_prefix)
  endfunction()

  add_subdirectory(tests/wine)
endif()
