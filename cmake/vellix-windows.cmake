# The Windows product: Vellix.dll over the real Win32 services, its import
# libraries, its release folder, and the tests that run it under Wine.
#
# One tree builds one architecture, the one its toolchain file names:
# cmake/toolchain-mingw-i686.cmake (x86, build/win) or
# cmake/toolchain-mingw-x86_64.cmake (x64, build/win64). Nothing below names
# an architecture, so every DLL defined here is built for both; each tree
# installs its DLLs into its own folder of the release (x86/, x64/).
enable_language(RC)

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(VELLIX_WINDOWS_ARCH x64)            # the release folder, as hosts name the architecture
  set(vellix_triple x86_64-w64-mingw32)
  set(VELLIX_DLLTOOL_MACHINE i386:x86-64)
  set(VELLIX_PE_FORMAT pei-x86-64)        # objdump's name for the file format
  set(VELLIX_WINE_ARCH win64)
else()
  set(VELLIX_WINDOWS_ARCH x86)
  set(vellix_triple i686-w64-mingw32)
  set(VELLIX_DLLTOOL_MACHINE i386)
  set(VELLIX_PE_FORMAT pei-i386)
  set(VELLIX_WINE_ARCH win32)
endif()
file(WRITE ${PROJECT_BINARY_DIR}/vellix-windows-arch.txt ${VELLIX_WINDOWS_ARCH})

# A program runs in a process of its own, so one architecture serves every
# Windows host: the flasher vellix.exe and the Wine test on the guest's
# kernel are built in the x86 tree. The x64 tree builds what x64 hosts load
# (the DLLs), their tests and the unit suite.
if(VELLIX_WINDOWS_ARCH STREQUAL x86)
  set(vellix_programs_default ON)
else()
  set(vellix_programs_default OFF)
endif()
option(VELLIX_WINDOWS_PROGRAMS "Build the Windows programs (vellix.exe, the guest's Wine test) in this tree"
       ${vellix_programs_default})

# The DLL and every test program side by side, as a host would have them.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)

# The DLL needs Windows Vista (6.0) or later (CancelIoEx, GetTickCount64), and
# every program built here says so in its PE header, not ld's default 4.0.
add_link_options(LINKER:--major-os-version,6,--minor-os-version,0,--major-subsystem-version,6,--minor-subsystem-version,0)

vellix_layer(vellix_backend_win32 SOURCES device/win32/system_calls.cpp USES vellix_device vellix_overlapped LIBS setupapi)
vellix_layer(vellix_system_win32 SOURCES host/system_win32.cpp USES vellix_backend_win32)
vellix_layer(vellix_bind_win32 SOURCES USES vellix_exports vellix_system_win32)

add_library(Vellix SHARED exports/dllmain.cpp exports/vellix.def exports/vellix.rc)
target_include_directories(Vellix PUBLIC ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(Vellix PRIVATE vellix_bind_win32)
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
add_library(VellixSim SHARED exports/dllmain.cpp exports/vellix-sim.def)
target_include_directories(VellixSim PUBLIC ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(VellixSim PRIVATE vellix_bind_simulated vellix_sim_control)
target_compile_definitions(VellixSim PRIVATE VELLIX_BUILDING)
set_target_properties(VellixSim PROPERTIES PREFIX "" OUTPUT_NAME VellixSim)
target_link_options(VellixSim PRIVATE -Wl,--exclude-all-symbols $<$<CONFIG:Release,MinSizeRel>:-s>)

# <name>.lib, the import library for other Windows compilers, made from the
# DLL's .def for this tree's architecture, beside the DLL; its path goes into
# out_var. dlltool names the library's members after the path it is given:
# a relative one, so that they do not name the build folder.
find_program(VELLIX_DLLTOOL NAMES ${vellix_triple}-dlltool REQUIRED)
function(vellix_import_library target def out_var)
  get_target_property(name ${target} OUTPUT_NAME)
  set(lib ${PROJECT_BINARY_DIR}/bin/${name}.lib)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${VELLIX_DLLTOOL} -m ${VELLIX_DLLTOOL_MACHINE} -d ${def} -D ${name}.dll -l ${name}.lib
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}/bin
    BYPRODUCTS ${lib}
    COMMENT "Import library ${name}.lib"
    VERBATIM)
  set(${out_var} ${lib} PARENT_SCOPE)
endfunction()
vellix_import_library(Vellix ${PROJECT_SOURCE_DIR}/exports/vellix.def VELLIX_IMPORT_LIB)
vellix_import_library(VellixSim ${PROJECT_SOURCE_DIR}/exports/vellix-sim.def VELLIX_SIM_IMPORT_LIB)

# The release folder: each architecture's DLLs and import libraries in its
# own folder, what all share (the header, the .def) once. Both trees install
# into one folder:
#   cmake --install build/win --prefix dist/Vellix-<version>-windows
#   cmake --install build/win64 --prefix dist/Vellix-<version>-windows
# The simulated twin goes with it, so that a host is tried without hardware.
install(TARGETS Vellix VellixSim RUNTIME DESTINATION ${VELLIX_WINDOWS_ARCH} ARCHIVE DESTINATION ${VELLIX_WINDOWS_ARCH})
install(FILES ${VELLIX_IMPORT_LIB} ${VELLIX_SIM_IMPORT_LIB} DESTINATION ${VELLIX_WINDOWS_ARCH})
install(FILES exports/vellix.def exports/vellix-sim.def DESTINATION .)
install(FILES include/vellix/vellix.h include/vellix/vellix_sim.h DESTINATION include/vellix)

# The zip (target package) holds both trees' installs; cpack checks before it
# installs that both are there, one of each architecture.
if(VELLIX_WINDOWS_ARCH STREQUAL x86)
  set(vellix_other_tree ${PROJECT_SOURCE_DIR}/build/win64)
else()
  set(vellix_other_tree ${PROJECT_SOURCE_DIR}/build/win)
endif()
set(VELLIX_OTHER_ARCH_BUILD ${vellix_other_tree} CACHE PATH
  "The Windows build tree of the other architecture, whose install joins this tree's in the release zip")
set(CPACK_VELLIX_WINDOWS_TREES ${PROJECT_BINARY_DIR} ${VELLIX_OTHER_ARCH_BUILD})
set(CPACK_INSTALL_CMAKE_PROJECTS)
foreach(tree IN LISTS CPACK_VELLIX_WINDOWS_TREES)
  list(APPEND CPACK_INSTALL_CMAKE_PROJECTS ${tree} Vellix ALL /)
endforeach()
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/windows-release-trees.cmake)
set(CPACK_GENERATOR ZIP)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_FILE_NAME Vellix-${PROJECT_VERSION}-windows)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/dist)
include(CPack)

# Wine tests. Each test program runs through tests/wine/wine-run.sh in the
# tree's prefix of its architecture (WINEARCH win32 or win64), which the
# fixture wine_prefix makes once for the tree and starts for each ctest run.
if(VELLIX_TESTS)
  enable_testing()
  find_program(VELLIX_WINE wine)
  find_program(VELLIX_OBJDUMP NAMES ${vellix_triple}-objdump REQUIRED)
  set(VELLIX_WINE_PREFIX ${PROJECT_BINARY_DIR}/wine-prefix)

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
      COMMAND bash ${PROJECT_SOURCE_DIR}/tests/wine/wine-run.sh ${VELLIX_WINE_PREFIX} ${opts} -- ${exe} ${W_COMMAND})
    set_tests_properties(${W_NAME} PROPERTIES LABELS wine FIXTURES_REQUIRED wine_prefix)
  endfunction()

  # vellix_utf8_program(target...): a test program whose narrow strings are
  # UTF-8 (tests/wine/utf8.rc), so that a checkout whose path is not ASCII
  # reaches it and the libraries as it does on Linux. Test programs only:
  # what ships keeps the code page of the system it runs on.
  function(vellix_utf8_program)
    foreach(target IN LISTS ARGN)
      target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/wine/utf8.rc)
    endforeach()
  endfunction()

  add_subdirectory(tests/wine)
endif()
