// Vantoril from C#: a TCP client connection through Vantoril.dll (32- or 64-bit Windows) or
// libVantoril.so (Linux). One file; it compiles for .NET Core 2.1 and later, .NET Framework and Mono.
//
//     using (var connection = Vantoril.Connection.Open("127.0.0.1", 7000))
//     {
//         connection.ReceiveTimeout = 5000;
//         connection.Send(data);
//         byte[] reply = connection.ReceiveExactly(data.Length);
//     }
//
// Compiled into an application, it needs Vantoril.dll of the process's architecture (or libVantoril.so)
// beside the application or on the platform's search path; the .NET host looks in runtimes/<rid>/native/
// only for a NuGet package's assets, which is how the package Vantoril (Vantoril.Net.csproj) brings it.
// Connecting first probes the host with ICMP echo requests; the library prints its ping-style lines on
// standard output.
using System;
using System.IO;
using System.Runtime.InteropServices;

namespace Vantoril
{
    /// <summary>A call of the library failed.</summary>
    public class VantorilException : IOException
    {
        public VantorilException(string message, int socketErrorCode, bool timedOut)
            : base(message + " (socket error " + socketErrorCode + ")")
        {
            SocketErrorCode = socketErrorCode;
            TimedOut = timedOut;
        }

        /// <summary>The platform's socket error code: WSAGetLastError on Windows, errno on Linux.</summary>
        public int SocketErrorCode { get; private set; }

        /// <summary>True when a receive waited longer than the connection's time-out.</summary>
        public bool TimedOut { get; private set; }
    }

    /// <summary>One TCP connection through the library; dispose of it (using) to close it.</summary>
    public sealed class Connection : IDisposable
    {
        private const int WsaETimedOut = 10060;
        private const int EAgain = 11;

        private int handle;
        private int receiveTimeout;

        /// <summary>Probes the host, then opens a connection to host:port (a dotted IPv4 address).</summary>
        public static Connection Open(string host, int port)
        {
            var connection = new Connection();
            connection.Connect(host, port);
            return connection;
        }

        public bool Connected
        {
            get { return handle != 0; }
        }

        /// <summary>Probes the host, then connects to host:port (a dotted IPv4 address).</summary>
        public void Connect(string host, int port)
        {
            if (host == null)
                throw new ArgumentNullException("host");
            if (handle != 0)
                throw new InvalidOperationException("this connection is already open");
            Native.ClearError();
            int opened = Native.Connect(host, port);
            if (opened == 0)
                throw Failure("could not connect to " + host + ":" + port);
            handle = opened;
            if (receiveTimeout != 0)
                ReceiveTimeout = receiveTimeout;
        }

        /// <summary>Milliseconds that each receive may wait; 0: no bound (the default).</summary>
        public int ReceiveTimeout
        {
            get { return receiveTimeout; }
            set
            {
                if (value < 0)
                    throw new ArgumentOutOfRangeException("value", "a time-out is 0 (none) or more milliseconds");
                receiveTimeout = value;
                if (handle == 0)
                    return;
                Native.ClearError();
                if (Native.SetTimeout(handle, (uint)value) != 1)
                    throw Failure("could not set the time-out");
            }
        }

        /// <summary>Sends every byte of data.</summary>
        public void Send(byte[] data)
        {
            if (data == null)
                throw new ArgumentNullException("data");
            int open = OpenHandle();
            Native.ClearError();
            if (Native.Send(open, data, data.Length) != 1)
                throw Failure("could not send " + data.Length + " bytes");
        }

        /// <summary>Receives once, at most maxBytes; an empty array when the peer has closed.</summary>
        public byte[] Receive(int maxBytes)
        {
            byte[] buffer = NewBuffer(maxBytes);
            int size = maxBytes;
            int open = OpenHandle();
            Native.ClearError();
            if (Native.Recv(open, buffer, ref size) != 1)
                throw Failure("could not receive");
            Array.Resize(ref buffer, size);
            return buffer;
        }

        /// <summary>Receives exactly count bytes; EndOfStreamException when the peer closes first.</summary>
        public byte[] ReceiveExactly(int count)
        {
            byte[] buffer = NewBuffer(count);
            int open = OpenHandle();
            Native.ClearError();
            if (Native.RecvExpectSizeData(open, buffer, count) != 1)
            {
                // Without a socket error, the receives stopped because the peer had closed.
                if (Marshal.GetLastWin32Error() == 0)
                    throw new EndOfStreamException("the peer closed the connection before " + count + " bytes arrived");
                throw Failure("could not receive " + count + " bytes");
            }
            Array.Resize(ref buffer, count);
            return buffer;
        }

        /// <summary>Closes the connection; closing a closed connection does nothing.</summary>
        public void Close()
        {
            int closing = handle;
            handle = 0;
            if (closing == 0)
                return;
            Native.ClearError();
            if (Native.Disconnect(closing) != 0)
                throw Failure("could not close the connection");
        }

        public void Dispose()
        {
            Close();
        }

        private int OpenHandle()
        {
            if (handle == 0)
                throw new InvalidOperationException("the connection is not open");
            return handle;
        }

        private static byte[] NewBuffer(int count)
        {
            if (count < 0)
                throw new ArgumentOutOfRangeException("count", "a byte count is not negative");
            return new byte[Math.Max(count, 1)];
        }

        private static VantorilException Failure(string what)
        {
            int code = Marshal.GetLastWin32Error();
            return new VantorilException(what, code, code == WsaETimedOut || (!Native.Windows && code == EAgain));
        }
    }

    /// <summary>
    /// The six functions with the right names for the process: 32-bit Windows exports the decorated stdcall
    /// names (_QBL_Connect@8), 64-bit Windows and Linux the plain ones. SetLastError keeps the socket error
    /// code of each call (WSAGetLastError, errno) for Marshal.GetLastWin32Error.
    /// </summary>
    internal static class Native
    {
        internal static readonly bool Windows = Environment.OSVersion.Platform == PlatformID.Win32NT;
        private static readonly bool Decorated = Windows && IntPtr.Size == 4;

        // One Winsock start-up for the process's life, as Python's socket module and Node.js take one: the
        // library's clean-ups after a failed connect are then never the process's last, and the last one
        // (Wine: closing every socket) would leave error 6 where the refusal's code was.
        static Native()
        {
            if (Windows)
                Errors.WSAStartup(0x0202, new byte[512]);
        }

        /// <summary>
        /// Sets the socket error code to 0, so that a failure without a socket error (a peer that closed)
        /// shows as 0: not every runtime clears it before a call (Mono keeps errno from the last one).
        /// </summary>
        internal static void ClearError()
        {
            if (Windows)
                Errors.WSASetLastError(0);
            else
                Marshal.WriteInt32(Errors.__errno_location(), 0);
        }

        internal static int Connect(string host, int port)
        {
            return Decorated ? Stdcall32.Connect(host, port) : Plain.Connect(host, port);
        }

        internal static int Disconnect(int handle)
        {
            return Decorated ? Stdcall32.Disconnect(handle) : Plain.Disconnect(handle);
        }

        internal static int SetTimeout(int handle, uint timeoutMs)
        {
            return Decorated ? Stdcall32.SetTimeout(handle, timeoutMs) : Plain.SetTimeout(handle, timeoutMs);
        }

        internal static int Send(int handle, byte[] data, int length)
        {
            return Decorated ? Stdcall32.Send(handle, data, length) : Plain.Send(handle, data, length);
        }

        internal static int Recv(int handle, byte[] buffer, ref int size)
        {
            return Decorated ? Stdcall32.Recv(handle, buffer, ref size) : Plain.Recv(handle, buffer, ref size);
        }

        internal static int RecvExpectSizeData(int handle, byte[] buffer, int expected)
        {
            return Decorated ? Stdcall32.RecvExpectSizeData(handle, buffer, expected)
                             : Plain.RecvExpectSizeData(handle, buffer, expected);
        }

        // "Vantoril": Vantoril.dll on Windows, libVantoril.so on Linux.
        private const string Library = "Vantoril";

        private static class Stdcall32
        {
            [DllImport(Library, EntryPoint = "_QBL_Connect@8", CallingConvention = CallingConvention.StdCall,
                       CharSet = CharSet.Ansi, BestFitMapping = false, ExactSpelling = true, SetLastError = true)]
            internal static extern int Connect(string host, int port);

            [DllImport(Library, EntryPoint = "_QBL_Disconnect@4", CallingConvention = CallingConvention.StdCall,
                       ExactSpelling = true, SetLastError = true)]
            internal static extern int Disconnect(int handle);

            [DllImport(Library, EntryPoint = "_QBL_SetTimeout@8", CallingConvention = CallingConvention.StdCall,
                       ExactSpelling = true, SetLastError = true)]
            internal static extern int SetTimeout(int handle, uint timeoutMs);

            [DllImport(Library, EntryPoint = "_QBL_Send@12", CallingConvention = CallingConvention.StdCall,
                       ExactSpelling = true, SetLastError = true)]
            internal static extern int Send(int handle, [In] byte[] data, int length);

            [DllImport(Library, EntryPoint = "_QBL_Recv@12", CallingConvention = CallingConvention.StdCall,
                       ExactSpelling = true, SetLastError = true)]
            internal static extern int Recv(int handle, [Out] byte[] buffer, ref int size);

            [DllImport(Library, EntryPoint = "_QBL_RecvExpectSizeData@12",
                       CallingConvention = CallingConvention.StdCall, ExactSpelling = true, SetLastError = true)]
            internal static extern int RecvExpectSizeData(int handle, [Out] byte[] buffer, int expected);
        }

        private static class Errors
        {
            [DllImport("ws2_32.dll", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
            internal static extern void WSASetLastError(int code);

            [DllImport("ws2_32.dll", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
            internal static extern int WSAStartup(ushort version, [Out] byte[] data);

            // The address of the calling thread's errno (glibc).
            [DllImport("libc.so.6", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
            internal static extern IntPtr __errno_location();
        }

        // Winapi: stdcall where it exists, the platform's C convention elsewhere.
        private static class Plain
        {
            [DllImport(Library, EntryPoint = "QBL_Connect", CallingConvention = CallingConvention.Winapi,
                       CharSet = CharSet.Ansi, BestFitMapping = false, ExactSpelling = true, SetLastError = true)]
            internal static extern int Connect(string host, int port);

            [DllImport(Library, EntryPoint = "QBL_Disconnect", CallingConvention = CallingConvention.Winapi,
                       ExactSpelling = true, SetLastError = true)]
            internal static extern int Disconnect(int handle);

            [DllImport(Library, EntryPoint = "QBL_SetTimeout", CallingConvention = CallingConvention.Winapi,
                       ExactSpelling = true, SetLastError = true)]
            internal static extern int SetTimeout(int handle, uint timeoutMs);

            [DllImport(Library, EntryPoint = "QBL_Send", CallingConvention = CallingConvention.Winapi,
                       ExactSpelling = true, SetLastError = true)]
            internal static extern int Send(int handle, [In] byte[] data, int length);

            [DllImport(Library, EntryPoint = "QBL_Recv", CallingConvention = CallingConvention.Winapi,
                       ExactSpelling = true, SetLastError = true)]
            internal static extern int Recv(int handle, [Out] byte[] buffer, ref int size);

            [DllImport(Library, EntryPoint = "QBL_RecvExpectSizeData", CallingConvention = CallingConvention.Winapi,
                       ExactSpelling = true, SetLastError = true)]
            internal static extern int RecvExpectSizeData(int handle, [Out] byte[] buffer, int expected);
        }
    }
}
