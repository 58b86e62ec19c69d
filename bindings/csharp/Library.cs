// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

// The native library's load: once, before the first call into it, with Winsock started on Windows and the
// output handle of Output's choice in place while the DLL binds it.
using System;
using System.Diagnostics;
using System.Threading;

namespace Vantoril
{
    internal static class Library
    {
        private static readonly object Gate = new object();
        private static volatile bool loaded;
        private static volatile bool unloaded;
        private static IntPtr module = IntPtr.Zero;
        // Calls into the library running now: it is unloaded only when none is (a thread left in a
        // receive as the process exits would otherwise run on in unmapped code).
        private static int running;
        private const int UnloadWaitMs = 500;

        internal static bool Loaded
        {
            get { return loaded; }
        }

        /// <summary>Before a call into the library: loads it, and counts the call until Leave.</summary>
        internal static void Enter()
        {
            Interlocked.Increment(ref running);
            try
            {
                if (unloaded)
                    throw new InvalidOperationException("the native library was unloaded as the process exits");
                EnsureLoaded();
            }
            catch
            {
                Leave();
                throw;
            }
        }

        internal static void Leave()
        {
            Interlocked.Decrement(ref running);
        }

        private static void EnsureLoaded()
        {
            if (loaded)
                return;
            lock (Gate)
            {
                if (loaded)
                    return;
                if (Native.Windows)
                    LoadOnWindows();
                AppDomain.CurrentDomain.ProcessExit += (sender, e) => AtExit();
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

        // The connections still open are closed first: a receive that waits in one would otherwise hold the
        // DLL loaded on Windows, and on Mono keep the process from ending (the library resumes a call that
        // the runtime's signal interrupts). Then the lines still on their way go to the logger, for a
        // bounded time.
        private static void AtExit()
        {
            ConnectionHandle.CloseAllAtExit();
            Output.FinishAtExit();
        }

        /// <summary>
        /// Unloads the DLL (it then writes out its last batch of text), at process exit only, once no call
        /// runs in it; a call that goes on waiting (a receive) keeps it loaded, and its last batch unwritten.
        /// </summary>
        internal static void UnloadOnWindows()
        {
            lock (Gate)
            {
                if (module == IntPtr.Zero || unloaded)
                    return;
                unloaded = true;
            }
            var waited = Stopwatch.StartNew();
            while (Volatile.Read(ref running) != 0 && waited.ElapsedMilliseconds < UnloadWaitMs)
                Thread.Sleep(10);
            if (Volatile.Read(ref running) == 0)
                Os.FreeLibrary(module);
        }
    }
}
