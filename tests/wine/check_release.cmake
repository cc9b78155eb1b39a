# Installs this build tree into a fresh folder and checks that it holds
# exactly what a user of the DLL needs: this architecture's files in its own
# folder (ARCH: x86 or x64), the shared ones at the top.
file(REMOVE_RECURSE ${OUT})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${OUT} RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed: ${rc}")
endif()
file(GLOB_RECURSE found RELATIVE ${OUT} ${OUT}/*)
list(SORT found)
set(want ${ARCH}/Vellix.dll ${ARCH}/Vellix.lib ${ARCH}/libVellix.dll.a include/vellix/vellix.h vellix.def README.txt
         ${ARCH}/VellixFlash.dll ${ARCH}/VellixFlash.lib ${ARCH}/libVellixFlash.dll.a include/vellix/vellix_flash.h
         vellix-flash.def LICENSE
         # The simulated twins, for hosts' tests without hardware.
         ${ARCH}/VellixSim.dll ${ARCH}/VellixSim.lib ${ARCH}/libVellixSim.dll.a include/vellix/vellix_sim.h vellix-sim.def
         ${ARCH}/VellixFlashSim.dll ${ARCH}/VellixFlashSim.lib ${ARCH}/libVellixFlashSim.dll.a
         include/vellix/vellix_flash_sim.h vellix-flash-sim.def)
# The flasher serves every host from the x86 tree.
if(ARCH STREQUAL x86)
  list(APPEND want vellix.exe)
endif()
list(SORT want)
if(NOT found STREQUAL want)
  message(FATAL_ERROR "release folder holds [${found}], not [${want}]")
endif()
