/* A DLL with the faults the table check must catch: a decorated (stdcall)
 * name, an export that is not ours, four of ours missing, an import beyond
 * the system DLLs allowed. */
#include <windows.h>

#if defined(_WIN64)
/* x64 knows no stdcall decoration: the decorated name is given outright. */
__declspec(dllexport) int DLL_EraseFlash(void) __asm__("DLL_EraseFlash@0");
int DLL_EraseFlash(void) { return 1; }
#else
__declspec(dllexport) int __stdcall DLL_EraseFlash(void) { return 1; }
#endif
__declspec(dllexport) int Extra(void) { return MessageBeep(0); }
