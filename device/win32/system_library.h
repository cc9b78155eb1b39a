// What the Win32 backend shares with other Windows code of the project.
#pragma once

namespace vellix {

// A system DLL (a bare file name such as "HID.DLL") from the system
// directory only, never from beside the host or the search path, so that a
// planted DLL is never loaded. The module's handle, or null.
void* loadSystemLibrary(const char* fileName);

}  // namespace vellix
