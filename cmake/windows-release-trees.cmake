# Read by cpack before it installs anything: the Windows release zip is made
# of one built tree per architecture, x86 and x64.
set(vellix_arches)
foreach(tree IN LISTS CPACK_VELLIX_WINDOWS_TREES)
  if(NOT EXISTS ${tree}/vellix-windows-arch.txt OR NOT EXISTS ${tree}/bin/Vellix.dll)
    message(FATAL_ERROR "the release needs the Windows build tree ${tree}, built: configure and build it "
                        "first (README, Windows DLL), or name another with -DVELLIX_OTHER_ARCH_BUILD=DIR")
  endif()
  file(READ ${tree}/vellix-windows-arch.txt arch)
  list(APPEND vellix_arches ${arch})
endforeach()
list(SORT vellix_arches)
if(NOT vellix_arches STREQUAL "x64;x86")
  message(FATAL_ERROR "the release needs one x86 and one x64 tree, not [${vellix_arches}]: "
                      "${CPACK_VELLIX_WINDOWS_TREES}")
endif()
