// Flashes a HEX file: erase, every record, version, start. With --check it
// also asserts what the simulated library must answer, for the tests.
using System;
using System.IO;
using System.Runtime.InteropServices;
using Vellix;

static class Sample
{
    [DllImport(Native.Library, CallingConvention = CallingConvention.Cdecl)]
    static extern int vellix_sim_present();

    static int Fail(string message)
    {
        Console.Error.WriteLine("sample: " + message);
        return 1;
    }

    static int Main(string[] args)
    {
        if (args.Length < 1) return Fail("usage: Sample.exe FILE.hex [--check]");
        bool check = args.Length > 1 && args[1] == "--check";

        if (!Native.DLL_IsDeviceConnected()) return Fail("no device");
        if (check && Native.DLL_FlashHexRecord(":0400100001020304E3"))
            return Fail("a record with a wrong checksum was acknowledged");
        if (!Native.DLL_EraseFlash()) return Fail("erase not acknowledged");
        int n = 0;
        foreach (string line in File.ReadLines(args[0]))
        {
            if (line.Length == 0) continue;
            if (!Native.DLL_FlashHexRecord(line)) return Fail("record " + (n + 1) + " not acknowledged: " + line);
            n++;
        }
        var version = new byte[3];
        Native.DLL_GetBootloaderVersion(version);
        Native.DLL_JumpToApplication();

        if (check)
        {
            if (vellix_sim_present() != 0) return Fail("the device is still in its bootloader after the jump");
            if (Native.DLL_IsDeviceConnected()) return Fail("presence after the jump");
        }
        // Last, so that a test reading this line knows every step before it passed.
        Console.WriteLine("flashed {0} records; bootloader version {1}.{2}.{3}", n, version[0], version[1], version[2]);
        return 0;
    }
}
