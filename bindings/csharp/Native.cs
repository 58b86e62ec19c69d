// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

// The P/Invoke declarations: the library's exports under the names of the process's platform (with
// QBL_ConnectWithin where the library has it), and the few system functions the binding needs (Winsock's
// error code and start-up, the standard output handle and pipes on Windows; errno, pipes and shutdown
// from glibc on Linux).
using System;
using System.Reflection;
using System.Runtime.InteropServices;
using System.Threading;

namespace Vantoril
{
    /// <summary>
    /// The library's functions with the right names for the process: 32-bit Windows exports the decorated
    /// stdcall names (_QBL_Connect@8), 64-bit Windows and Linux the plain ones, chosen once as the class is
    /// initialised; whether the loaded library has QBL_ConnectWithin is looked up once, at the first
    /// question. SetLastError keeps the socket error code of each call (WSAGetLastError, errno) for
    /// Marshal.GetLastWin32Error. Every call loads the library first, the way Output needs it, and is
    /// counted while it runs (Library.Enter).
    /// </summary>
    internal static class Native
    {
        internal static readonly bool Windows = Environment.OSVersion.Platform == PlatformID.Win32NT;
        private static readonly EntryPoints Entry = Windows && IntPtr.Size == 4 ? EntryPoints.Stdcall32()
                                                                                : EntryPoints.Plain();
        // The system's shutdown of both directions: SD_BOTH on Windows, SHUT_RDWR on Linux (both 2).
        private const int BothDirections = 2;
        private static readonly Func<int, int> ShutdownBoth = Windows
            ? (Func<int, int>)(socket => Os.shutdown(new IntPtr(socket), BothDirections))
            : (fd => Os.shutdown_posix(fd, BothDirections));

        /// <summary>
        /// Sets the socket error code to 0, so that a failure without a socket error (a peer that closed, a
        /// connect refused by the probe on Windows) shows as 0: not every runtime clears it before a call
        /// (Mono keeps errno from the last one).
        /// </summary>
        internal static void ClearError()
        {
            if (Windows)
                Os.WSASetLastError(0);
            else
                Marshal.WriteInt32(Os.__errno_location(), 0);
        }

        internal static int LastError()
        {
            return Marshal.GetLastWin32Error();
        }

        // QBL_ConnectWithin: 0 not looked up yet, 1 there, -1 missing.
        private static int connectWithin;

        /// <summary>
        /// Whether the library has QBL_ConnectWithin (a connect with a deadline, which also takes a host
        /// name): Linux and the 64-bit DLL do; the 32-bit DLL never does (its six exports are fixed), nor
        /// does a library built before the export was added. Loads the library at the first question.
        /// </summary>
        internal static bool HasConnectWithin
        {
            get
            {
                int known = Volatile.Read(ref connectWithin);
                if (known == 0)
                {
                    known = Entry.ConnectWithin != null && Exports(Entry.ConnectWithin.Method) ? 1 : -1;
                    Volatile.Write(ref connectWithin, known);
                }
                return known > 0;
            }
        }

        /// <summary>The words for a library without QBL_ConnectWithin, for the errors that say why.</summary>
        internal static string WithoutConnectWithin
        {
            get
            {
                return Entry.ConnectWithin == null
                    ? "the 32-bit Vantoril.dll has no QBL_ConnectWithin (its six exports are fixed)"
                    : "this build of the library has no QBL_ConnectWithin (it was built before that export)";
            }
        }

        // The runtime binds the entry point without calling it: a missing one throws here, not at a connect.
        private static bool Exports(MethodInfo function)
        {
            Library.Enter();
            try
            {
                Marshal.Prelink(function);
                return true;
            }
            catch (EntryPointNotFoundException)
            {
                return false;
            }
            finally
            {
                Library.Leave();
            }
        }

        internal static int Connect(string host, int port)
        {
            Library.Enter();
            try
            {
                return Entry.Connect(host, port);
            }
            finally
            {
                Library.Leave();
            }
        }

        /// <summary>Only where <see cref="HasConnectWithin"/>; timeoutMs 0: no deadline.</summary>
        internal static int ConnectWithin(string host, int port, uint timeoutMs)
        {
            Library.Enter();
            try
            {
                return Entry.ConnectWithin(host, port, timeoutMs);
            }
            finally
            {
                Library.Leave();
            }
        }

        internal static int Disconnect(int handle)
        {
            Library.Enter();
            try
            {
                return Entry.Disconnect(handle);
            }
            finally
            {
                Library.Leave();
            }
        }

        internal static int SetTimeout(int handle, uint timeoutMs)
        {
            Library.Enter();
            try
            {
                return Entry.SetTimeout(handle, timeoutMs);
            }
            finally
            {
                Library.Leave();
            }
        }

        internal static int Send(int handle, IntPtr data, int length)
        {
            Library.Enter();
            try
            {
                return Entry.Send(handle, data, length);
            }
            finally
            {
                Library.Leave();
            }
        }

        internal static int Recv(int handle, IntPtr buffer, ref int size)
        {
            Library.Enter();
            try
            {
                return Entry.Recv(handle, buffer, ref size);
            }
            finally
            {
                Library.Leave();
            }
        }

        internal static int RecvExpectSizeData(int handle, IntPtr buffer, int expected)
        {
            Library.Enter();
            try
            {
                return Entry.RecvExpectSizeData(handle, buffer, expected);
            }
            finally
            {
                Library.Leave();
            }
        }

        /// <summary>Linux only: where the library's text goes from its next message on.</summary>
        internal static int SetOutput(int fd)
        {
            Library.Enter();
            try
            {
                return Plain.SetOutput(fd);
            }
            finally
            {
                Library.Leave();
            }
        }

        /// <summary>Makes the runtime load the library now, without calling any of its functions.</summary>
        internal static void Prelink()
        {
            Marshal.Prelink(Entry.Connect.Method);
        }

        /// <summary>
        /// Ends both directions of the connection's socket: a call blocked in it returns (closing the
        /// descriptor alone would not wake it on Linux), and every later call on it returns at once.
        /// </summary>
        internal static void Shutdown(int handle)
        {
            ShutdownBoth(handle);
        }

        private delegate int RecvCall(int handle, IntPtr buffer, ref int size);

        /// <summary>The library's functions under one platform's names.</summary>
        private sealed class EntryPoints
        {
            internal Func<string, int, int> Connect;
            // None under the 32-bit names; elsewhere the library may still lack it (HasConnectWithin).
            internal Func<string, int, uint, int> ConnectWithin;
            internal Func<int, int> Disconnect;
            internal Func<int, uint, int> SetTimeout;
            internal Func<int, IntPtr, int, int> Send;
            internal RecvCall Recv;
            internal Func<int, IntPtr, int, int> RecvExpectSizeData;

            internal static EntryPoints Stdcall32()
            {
                return new EntryPoints
                {
                    Connect = Native.Stdcall32.Connect, Disconnect = Native.Stdcall32.Disconnect,
                    SetTimeout = Native.Stdcall32.SetTimeout, Send = Native.Stdcall32.Send,
                    Recv = Native.Stdcall32.Recv, RecvExpectSizeData = Native.Stdcall32.RecvExpectSizeData,
                };
            }

            internal static EntryPoints Plain()
            {
                return new EntryPoints
                {
                    Connect = Native.Plain.Connect, ConnectWithin = Native.Plain.ConnectWithin,
                    Disconnect = Native.Plain.Disconnect, SetTimeout = Native.Plain.SetTimeout, Send = Native.Plain.Send, Recv = Native.Plain.Recv,
                    RecvExpectSizeData = Native.Plain.RecvExpectSizeData,
                };
            }
        }

        // "Vantoril": Vantoril.dll on Windows, libVantoril.so on Linux.
        internal const string LibraryName = "Vantoril";

        private static class Stdcall32
        {
            [DllImport(LibraryName, EntryPoint = "_QBL_Connect@8", CallingConvention = CallingConvention.StdCall,
                       CharSet = CharSet.Ansi, BestFitMapping = false, ExactSpelling = true, SetLastError = true)]
            internal static extern int Connect(string host, int port);

            [DllImport(LibraryName, EntryPoint = "_QBL_Disconnect@4", CallingConvention = CallingConvention.StdCall,
                       ExactSpelling = true, SetLastError = true)]
            internal static extern int Disconnect(int handle);

            [DllImport(LibraryName, EntryPoint = "_QBL_SetTimeout@8", CallingConvention = CallingConvention.StdCall,
                       ExactSpelling = true, SetLastError = true)]
            internal static extern int SetTimeout(int handle, uint timeoutMs);

            [DllImport(LibraryName, EntryPoint = "_QBL_Send@12", CallingConvention = CallingConvention.StdCall,
                       ExactSpelling = true, SetLastError = true)]
            internal static extern int Send(int handle, IntPtr data, int length);

            [DllImport(LibraryName, EntryPoint = "_QBL_Recv@12", CallingConvention = CallingConvention.StdCall,
                       ExactSpelling = true, SetLastError = true)]
            internal static extern int Recv(int handle, IntPtr buffer, ref int size);

            [DllImport(LibraryName, EntryPoint = "_QBL_RecvExpectSizeData@12",
                       CallingConvention = CallingConvention.StdCall, ExactSpelling = true, SetLastError = true)]
            internal static extern int RecvExpectSizeData(int handle, IntPtr buffer, int expected);
        }

        // Winapi: stdcall where it exists, the platform's C convention elsewhere.
        private static class Plain
        {
            [DllImport(LibraryName, EntryPoint = "QBL_Connect", CallingConvention = CallingConvention.Winapi,
                       CharSet = CharSet.Ansi, BestFitMapping = false, ExactSpelling = true, SetLastError = true)]
            internal static extern int Connect(string host, int port);

            [DllImport(LibraryName, EntryPoint = "QBL_ConnectWithin", CallingConvention = CallingConvention.Winapi,
                       CharSet = CharSet.Ansi, BestFitMapping = false, ExactSpelling = true, SetLastError = true)]
            internal static extern int ConnectWithin(string host, int port, uint timeoutMs);

            [DllImport(LibraryName, EntryPoint = "QBL_Disconnect", CallingConvention = CallingConvention.Winapi,
                       ExactSpelling = true, SetLastError = true)]
            internal static extern int Disconnect(int handle);

            [DllImport(LibraryName, EntryPoint = "QBL_SetTimeout", CallingConvention = CallingConvention.Winapi,
                       ExactSpelling = true, SetLastError = true)]
            internal static extern int SetTimeout(int handle, uint timeoutMs);

            [DllImport(LibraryName, EntryPoint = "QBL_Send", CallingConvention = CallingConvention.Winapi,
                       ExactSpelling = true, SetLastError = true)]
            internal static extern int Send(int handle, IntPtr data, int length);

            [DllImport(LibraryName, EntryPoint = "QBL_Recv", CallingConvention = CallingConvention.Winapi,
                       ExactSpelling = true, SetLastError = true)]
            internal static extern int Recv(int handle, IntPtr buffer, ref int size);

            [DllImport(LibraryName, EntryPoint = "QBL_RecvExpectSizeData", CallingConvention = CallingConvention.Winapi,
                       ExactSpelling = true, SetLastError = true)]
            internal static extern int RecvExpectSizeData(int handle, IntPtr buffer, int expected);

            [DllImport(LibraryName, EntryPoint = "QBL_SetOutput", CallingConvention = CallingConvention.Cdecl,
                       ExactSpelling = true, SetLastError = true)]
            internal static extern int SetOutput(int fd);
        }
    }

    /// <summary>The system's own functions, per platform.</summary>
    internal static class Os
    {
        internal const int StdOutputHandle = -11;

        // Windows: Winsock.
        [DllImport("ws2_32.dll", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        internal static extern void WSASetLastError(int code);

        [DllImport("ws2_32.dll", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        internal static extern int WSAGetLastError();

        [DllImport("ws2_32.dll", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        internal static extern int WSAStartup(ushort version, [Out] byte[] data);

        [DllImport("ws2_32.dll", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        internal static extern int shutdown(IntPtr socket, int how);

        // Windows: the standard output handle, pipes, the loaded module.
        [DllImport("kernel32.dll", ExactSpelling = true, SetLastError = true)]
        internal static extern IntPtr GetStdHandle(int which);

        [DllImport("kernel32.dll", ExactSpelling = true, SetLastError = true)]
        internal static extern bool SetStdHandle(int which, IntPtr handle);

        [DllImport("kernel32.dll", ExactSpelling = true, SetLastError = true)]
        internal static extern bool CreatePipe(out IntPtr read, out IntPtr write, IntPtr attributes, int size);

        [DllImport("kernel32.dll", ExactSpelling = true, CharSet = CharSet.Unicode, SetLastError = true)]
        internal static extern IntPtr CreateFileW(string name, uint access, uint share, IntPtr attributes,
                                                  uint disposition, uint flags, IntPtr template);

        [DllImport("kernel32.dll", ExactSpelling = true, SetLastError = true)]
        internal static extern bool ReadFile(IntPtr file, [Out] byte[] buffer, int size, out int read, IntPtr overlapped);

        [DllImport("kernel32.dll", ExactSpelling = true, SetLastError = true)]
        internal static extern bool CloseHandle(IntPtr handle);

        [DllImport("kernel32.dll", ExactSpelling = true, CharSet = CharSet.Unicode, SetLastError = true)]
        internal static extern IntPtr GetModuleHandleW(string name);

        [DllImport("kernel32.dll", ExactSpelling = true, SetLastError = true)]
        internal static extern bool FreeLibrary(IntPtr module);

        // Linux: glibc.
        // The address of the calling thread's errno.
        [DllImport("libc.so.6", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern IntPtr __errno_location();

        [DllImport("libc.so.6", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true, SetLastError = true)]
        internal static extern int pipe2([Out] int[] fds, int flags);

        [DllImport("libc.so.6", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true, SetLastError = true)]
        internal static extern IntPtr read(int fd, [Out] byte[] buffer, IntPtr count);

        [DllImport("libc.so.6", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true, SetLastError = true)]
        internal static extern IntPtr write(int fd, [In] byte[] buffer, IntPtr count);

        [DllImport("libc.so.6", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true, SetLastError = true)]
        internal static extern int close(int fd);

        [DllImport("libc.so.6", EntryPoint = "shutdown", CallingConvention = CallingConvention.Cdecl,
                   ExactSpelling = true, SetLastError = true)]
        internal static extern int shutdown_posix(int fd, int how);
    }
}
