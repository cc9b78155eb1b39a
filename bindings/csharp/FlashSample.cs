// Flashes a HEX file through the flash library: one session, the file
// checked whole first, progress, then the version and the start. With
// --check it also asserts what the simulated twin must answer, for the tests.
using System;
using System.Runtime.InteropServices;
using Vellix;

static class FlashSample
{
    [DllImport(FlashNative.Library, CallingConvention = CallingConvention.Cdecl)]
    static extern int vellix_simulation_jumped(uint device);

    static int Main(string[] args)
    {
        if (args.Length < 1)
        {
            Console.Error.WriteLine("usage: FlashSample.exe FILE.hex [--check]");
            return 1;
        }
        bool check = args.Length > 1 && args[1] == "--check";
        try
        {
            using (var session = new Session())
            {
                session.Open(null, 5000);
                uint last = 0, calls = 0;
                uint records = session.Flash(args[0], (done, total) => { last = done; calls++; });
                byte[] v = session.Version();
                session.Run();
                if (check && (last != records || calls < 2 || vellix_simulation_jumped(0) != 1))
                {
                    Console.Error.WriteLine("flash sample: progress ended at {0} of {1}, or no start", last, records);
                    return 1;
                }
                if (check)
                {
                    try
                    {
                        session.Flash(args[0] + ".missing");
                        Console.Error.WriteLine("flash sample: a missing file was flashed");
                        return 1;
                    }
                    catch (FlashException e)
                    {
                        if (e.Result != FlashResult.InvalidFile) throw;
                    }
                }
                // Last, so that a test reading this line knows every step before it passed.
                Console.WriteLine("flashed {0} records over one link; bootloader version {1}.{2}.{3}", records, v[0],
                                  v[1], v[2]);
            }
            return 0;
        }
        catch (FlashException e)
        {
            Console.Error.WriteLine("flash sample: " + e.Result + ": " + e.Message);
            return 1;
        }
    }
}
