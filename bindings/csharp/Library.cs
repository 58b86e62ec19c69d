// The native library's load: once, before the first call into it, with Winsock started on Windows and the
// output handle of Output's choice in place while the DLL binds it.
using System;

namespace Vantoril
{
    internal static class Library
    {
        private static readonly object Gate = new object();
        private static volatile bool loaded;
        private static volatile bool unloaded;
        private static IntPtr module = IntPtr.Zero;

        internal static bool Loaded
        {
            get { return loaded; }
        }

        internal static void EnsureLoaded()
        {
            if (unloaded)
                throw new InvalidOperationException("the native library was unloaded as the process exits");
            if (loaded)
                return;
            lock (Gate)
            {
                if (loaded)
                    return;
                if (Native.Windows)
                    LoadOnWindows();
                loaded = true;
            }
        }

        // One Winsock start-up for the process's life, as Python's socket module and Node.js take one: the
        // library's clean-ups after a failed connect are then never the process's last, and the last one
        // (Wine: closing every socket) would leave error 6 where the refusal's code was.
        private static void LoadOnWindows()
        {
            Os.WSAStartup(0x0202, new byte[512]);
            // The runtime's own load (the one its calls then use), not a LoadLibrary of a file we would have
            // to find as it does: the host picks the native of the process's platform from the package.
            Output.LoadOnWindows(Native.Prelink);
            module = Os.GetModuleHandleW(Native.LibraryName + ".dll");
        }

        /// <summary>Unloads the DLL (it then writes out its last batch of text), at process exit only.</summary>
        internal static void UnloadOnWindows()
        {
            lock (Gate)
            {
                if (module == IntPtr.Zero || unloaded)
                    return;
                unloaded = true;
                Os.FreeLibrary(module);
            }
        }
    }
}
