// P/Invoke of the flash library (vellix_flash.h: VellixFlash.dll,
// libvellix-flash.so), and Session, which flashes a whole file over one link
// to the device and throws FlashException for any result but ok.
//  - the C calling convention (Cdecl), for the functions and the progress
//    callback alike;
//  - strings are UTF-8 both ways: paths go in as NUL-terminated UTF-8 bytes
//    (the default marshalling would use the ANSI code page on Windows), and
//    the library's strings are read from the pointers it returns, which stay
//    its own;
//  - the DLL of the process's own bitness, as for Vellix.dll (Vellix.cs).
using System;
using System.Collections.Generic;
using System.Runtime.InteropServices;
using System.Text;

namespace Vellix
{
    public enum FlashResult
    {
        Ok = 0, Refused = 1, NoDevice = 2, NotAccessible = 3, TransferFailed = 4, TimedOut = 5,
        Cancelled = 6, InvalidFile = 7, InvalidArgument = 8, SeveralDevices = 9, NoMemory = 10
    }

    public static class FlashNative
    {
        // VellixFlash.dll on Windows; mapped to the library's file elsewhere
        // (mono: a <dllmap> in the program's .config).
        public const string Library = "VellixFlash";

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate void Progress(IntPtr user, uint recordsDone, uint recordsTotal, ulong bytesDone,
                                      ulong bytesTotal);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] public static extern uint vellix_api_version();
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] public static extern int vellix_file_new(out IntPtr file);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] public static extern void vellix_file_free(IntPtr file);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] public static extern int vellix_file_load(IntPtr file, byte[] path, uint flags);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] public static extern IntPtr vellix_file_message(IntPtr file);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] public static extern uint vellix_file_error_count(IntPtr file);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] public static extern int vellix_file_error(IntPtr file, uint index, out uint line, out IntPtr reason);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] public static extern uint vellix_file_record_count(IntPtr file);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] public static extern int vellix_session_new(out IntPtr session);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] public static extern void vellix_session_free(IntPtr session);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] public static extern IntPtr vellix_session_message(IntPtr session);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] public static extern int vellix_open(IntPtr session, byte[] path, uint waitMs, uint flags);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] public static extern int vellix_version(IntPtr session, [Out] byte[] version);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] public static extern int vellix_run(IntPtr session);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] public static extern int vellix_flash(IntPtr session, IntPtr file, uint flags, Progress progress, IntPtr user);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] public static extern int vellix_cancel(IntPtr session, int cancel);

        public static byte[] Utf8(string text)
        {
            if (text == null) return null;
            byte[] bytes = Encoding.UTF8.GetBytes(text);
            Array.Resize(ref bytes, bytes.Length + 1);
            return bytes;
        }

        public static string Text(IntPtr p)
        {
            if (p == IntPtr.Zero) return "";
            int n = 0;
            while (Marshal.ReadByte(p, n) != 0) n++;
            var bytes = new byte[n];
            Marshal.Copy(p, bytes, 0, n);
            return Encoding.UTF8.GetString(bytes);
        }
    }

    public class FlashException : Exception
    {
        public readonly FlashResult Result;
        public FlashException(FlashResult result, string message) : base(message) { Result = result; }
    }

    // One link to one device. Not for several threads at once, except Cancel.
    public sealed class Session : IDisposable
    {
        IntPtr handle;

        public Session()
        {
            if ((FlashNative.vellix_api_version() >> 16) != 1)
                throw new FlashException(FlashResult.InvalidArgument, "the flash library is of another major version");
            if (FlashNative.vellix_session_new(out handle) != 0) throw new OutOfMemoryException();
        }

        public string Message { get { return FlashNative.Text(FlashNative.vellix_session_message(handle)); } }

        void Check(int result)
        {
            if (result != 0) throw new FlashException((FlashResult)result, Message);
        }

        // The device at path, or the only one present; waits up to waitMs for it.
        public void Open(string path = null, uint waitMs = 0) { Check(FlashNative.vellix_open(handle, FlashNative.Utf8(path), waitMs, 0)); }

        public byte[] Version()
        {
            var v = new byte[3];
            Check(FlashNative.vellix_version(handle, v));
            return v;
        }

        public void Run() { Check(FlashNative.vellix_run(handle)); }

        // From any thread: stops the flash at its next safe point.
        public void Cancel() { FlashNative.vellix_cancel(handle, 1); }

        // Checks the whole file, then erases, sends every record and reads the
        // version; progress(done, total) as records are acknowledged. Returns
        // the records sent. A file that cannot be sent throws InvalidFile with
        // its first error's line.
        public uint Flash(string path, Action<uint, uint> progress = null)
        {
            IntPtr file;
            if (FlashNative.vellix_file_new(out file) != 0) throw new OutOfMemoryException();
            try
            {
                int loaded = FlashNative.vellix_file_load(file, FlashNative.Utf8(path), 0);
                if (loaded != 0)
                {
                    string message = FlashNative.Text(FlashNative.vellix_file_message(file));
                    uint line;
                    IntPtr reason;
                    if (FlashNative.vellix_file_error_count(file) > 0 &&
                        FlashNative.vellix_file_error(file, 0, out line, out reason) == 0)
                        message = path + ":" + line + ": " + FlashNative.Text(reason);
                    throw new FlashException((FlashResult)loaded, message);
                }
                // Kept referenced for the call: the collector must not free it under the library.
                FlashNative.Progress callback = null;
                if (progress != null) callback = (user, done, total, bytesDone, bytesTotal) => progress(done, total);
                int result = FlashNative.vellix_flash(handle, file, 0, callback, IntPtr.Zero);
                GC.KeepAlive(callback);
                Check(result);
                return FlashNative.vellix_file_record_count(file);
            }
            finally
            {
                FlashNative.vellix_file_free(file);
            }
        }

        public void Dispose()
        {
            if (handle != IntPtr.Zero) FlashNative.vellix_session_free(handle);
            handle = IntPtr.Zero;
        }
    }
}
