// P/Invoke declarations of the five exports. Three details matter:
//  - the C calling convention (Cdecl): the caller removes the arguments. The
//    .NET default on 32-bit Windows is StdCall, which unbalances the stack
//    (a 64-bit process has one convention only, and Cdecl is harmless there);
//  - the one-byte boolean (I1): the .NET default for bool is a 32-bit BOOL,
//    which would read three stray bytes;
//  - the DLL of the process's own bitness: match the platform target. x86
//    loads the release's x86\Vellix.dll, x64 its x64\Vellix.dll; AnyCPU runs
//    as a 64-bit process on 64-bit Windows (as 32-bit with "Prefer 32-bit"),
//    so ship the DLL that matches how it runs, or set the target explicitly.
//    The wrong one fails with a BadImageFormatException.
using System.Runtime.InteropServices;

namespace Vellix
{
    public static class Native
    {
        // Vellix.dll on Windows; mapped to the library's file elsewhere
        // (mono: a <dllmap> in the program's .config).
        public const string Library = "Vellix";

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool DLL_IsDeviceConnected();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool DLL_EraseFlash();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool DLL_FlashHexRecord([MarshalAs(UnmanagedType.LPStr)] string record);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern void DLL_JumpToApplication();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern void DLL_GetBootloaderVersion([Out] byte[] version);
    }
}
