# Installs the build into a fresh folder and checks that it holds exactly
# what a user of the DLL needs.
file(REMOVE_RECURSE ${OUT})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${OUT} RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed: ${rc}")
endif()
file(GLOB_RECURSE found RELATIVE ${OUT} ${OUT}/*)
list(SORT found)
set(want Vellix.dll Vellix.lib include/vellix/vellix.h libVellix.dll.a vellix.def)
list(SORT want)
if(NOT found STREQUAL want)
  message(FATAL_ERROR "release folder holds [${found}], not [${want}]")
endif()
