/* A DLL with the faults the table check must catch: a decorated (stdcall)
 * name, an export that is not ours, four of ours missing, an import beyond
 * the system DLLs allowed. */
#include <windows.h>

__declspec(dllexport) int __stdcall DLL_EraseFlash(void) { return 1; }
__declspec(dllexport) int Extra(void) { return MessageBeep(0); }
