// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

// Vantoril from C#: a TCP client connection through Vantoril.dll (32- or 64-bit Windows) or
// libVantoril.so (Linux). It compiles for .NET Core 2.0 and later, .NET Framework and Mono.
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
// standard output unless Output chooses otherwise.
using System;
using System.Collections.Generic;
using System.IO;
using System.Runtime.InteropServices;
using System.Threading;
using System.Threading.Tasks;

namespace Vantoril
{
    /// <summary>One TCP connection through the library; dispose of it (using) to close it.</summary>
    /// <remarks>
    /// The Async methods run the library's blocking call on a thread-pool thread. Cancelling one while it
    /// waits ends it by closing the connection (the library has no other way to stop a call), and its task
    /// ends as cancelled; a token cancelled before the call starts leaves the connection as it is. A connect
    /// cannot be stopped once its probe runs: a connect that was cancelled meanwhile closes what it opened.
    /// As the process exits, the binding ends the connections still open, so that a call still waiting in
    /// one returns and the process can end.
    /// </remarks>
    public sealed class Connection : IDisposable
    {
        private const int PortMax = 65535;

        // The connections open now, ended as the process exits (see Library).
        private static readonly HashSet<Connection> OpenNow = new HashSet<Connection>();

        private readonly object gate = new object();
        private volatile int handle;
        private int receiveTimeout;

        /// <summary>Probes the host, then opens a connection to host:port (a dotted IPv4 address).</summary>
        public static Connection Open(string host, int port)
        {
            var connection = new Connection();
            connection.Connect(host, port);
            return connection;
        }

        /// <summary>Probes the host, then opens a connection to host:port, off the calling thread.</summary>
        public static async Task<Connection> OpenAsync(string host, int port, CancellationToken cancellationToken = default(CancellationToken))
        {
            var connection = new Connection();
            await connection.ConnectAsync(host, port, cancellationToken).ConfigureAwait(false);
            return connection;
        }

        public bool Connected
        {
            get { return handle != 0; }
        }

        /// <summary>Probes the host, then connects to host:port.</summary>
        /// <param name="host">A dotted IPv4 address: four decimal numbers 0-255 (no names, no leading zeros).</param>
        /// <param name="port">0 to 65535.</param>
        /// <exception cref="ArgumentException">The host is not a dotted IPv4 address.</exception>
        /// <exception cref="ArgumentOutOfRangeException">The port is outside 0 to 65535.</exception>
        /// <exception cref="VantorilException">The probe refused the host, or TCP's connect failed: see its Kind.</exception>
        public void Connect(string host, int port)
        {
            CheckAddress(host, port);
            if (handle != 0)
                throw new InvalidOperationException("this connection is already open");
            // On Windows a refusal by the probe leaves no code: whatever a code then says is TCP's own.
            Native.ClearError();
            int opened = Native.Connect(host, port);
            if (opened == 0)
                throw ErrorCodes.Connect("could not connect to " + host + ":" + port, Native.LastError());
            handle = opened;
            lock (OpenNow)
                OpenNow.Add(this);
            if (receiveTimeout != 0)
                ReceiveTimeout = receiveTimeout;
        }

        /// <summary>
        /// <see cref="Connect"/> off the calling thread. The arguments are checked at once; a token cancelled
        /// while the connect runs closes the connection it makes and cancels the task.
        /// </summary>
        public Task ConnectAsync(string host, int port, CancellationToken cancellationToken = default(CancellationToken))
        {
            CheckAddress(host, port);
            return Run(() =>
            {
                Connect(host, port);
                return true;
            }, cancellationToken);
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
                    throw ErrorCodes.Transfer("could not set the time-out", Native.LastError(), false);
            }
        }

        /// <summary>Sends every byte of data.</summary>
        public void Send(byte[] data)
        {
            if (data == null)
                throw new ArgumentNullException("data");
            Send(data, 0, data.Length);
        }

        /// <summary>Sends every byte of data[offset .. offset + count).</summary>
        public void Send(byte[] data, int offset, int count)
        {
            CheckRange(data, offset, count);
            int open = OpenHandle();
            GCHandle pinned = GCHandle.Alloc(data, GCHandleType.Pinned);
            try
            {
                SendAll(open, Offset(pinned.AddrOfPinnedObject(), offset), count);
            }
            finally
            {
                pinned.Free();
            }
        }

        /// <summary>
        /// Sends every byte of the length bytes at data: memory of any size (a byte array holds at most
        /// 2^31-1), in pieces of at most 2^31-1 bytes, the most one call of the library takes. The memory must
        /// stay valid and unmoved until the call returns.
        /// </summary>
        public void Send(IntPtr data, long length)
        {
            if (length < 0)
                throw new ArgumentOutOfRangeException("length", "a byte count is not negative");
            if (data == IntPtr.Zero && length > 0)
                throw new ArgumentNullException("data");
            SendAll(OpenHandle(), data, length);
        }

        /// <summary><see cref="Send(byte[])"/> off the calling thread; cancelling it closes the connection.</summary>
        public Task SendAsync(byte[] data, CancellationToken cancellationToken = default(CancellationToken))
        {
            if (data == null)
                throw new ArgumentNullException("data");
            return SendAsync(data, 0, data.Length, cancellationToken);
        }

        /// <summary><see cref="Send(byte[], int, int)"/> off the calling thread; cancelling it closes the connection.</summary>
        public Task SendAsync(byte[] data, int offset, int count, CancellationToken cancellationToken = default(CancellationToken))
        {
            CheckRange(data, offset, count);
            return Run(() =>
            {
                Send(data, offset, count);
                return true;
            }, cancellationToken);
        }

        /// <summary>Receives once, at most maxBytes; an empty array when the peer has closed.</summary>
        public byte[] Receive(int maxBytes)
        {
            byte[] buffer = NewBuffer(maxBytes);
            int size = ReceiveInto(buffer, 0, maxBytes);
            Array.Resize(ref buffer, size);
            return buffer;
        }

        /// <summary>Receives once into buffer[offset ..], at most count bytes; the count received, 0 when the peer has closed.</summary>
        public int Receive(byte[] buffer, int offset, int count)
        {
            CheckRange(buffer, offset, count);
            return ReceiveInto(buffer, offset, count);
        }

        /// <summary>
        /// <see cref="Receive(int)"/> off the calling thread. Cancelling it while it waits closes the connection
        /// and cancels the task.
        /// </summary>
        public Task<byte[]> ReceiveAsync(int maxBytes, CancellationToken cancellationToken = default(CancellationToken))
        {
            NewBuffer(maxBytes);
            return Run(() => Receive(maxBytes), cancellationToken);
        }

        /// <summary><see cref="Receive(byte[], int, int)"/> off the calling thread; cancelling it closes the connection.</summary>
        public Task<int> ReceiveAsync(byte[] buffer, int offset, int count, CancellationToken cancellationToken = default(CancellationToken))
        {
            CheckRange(buffer, offset, count);
            return Run(() => ReceiveInto(buffer, offset, count), cancellationToken);
        }

        /// <summary>Receives exactly count bytes; EndOfStreamException when the peer closes first.</summary>
        public byte[] ReceiveExactly(int count)
        {
            byte[] buffer = NewBuffer(count);
            ReceiveExactlyInto(buffer, 0, count);
            Array.Resize(ref buffer, count);
            return buffer;
        }

        /// <summary><see cref="ReceiveExactly"/> off the calling thread; cancelling it closes the connection.</summary>
        public Task<byte[]> ReceiveExactlyAsync(int count, CancellationToken cancellationToken = default(CancellationToken))
        {
            NewBuffer(count);
            return Run(() => ReceiveExactly(count), cancellationToken);
        }

        /// <summary>
        /// The connection as a <see cref="Stream"/> (read, write, flush; no seeking): Read returns 0 once the peer
        /// has closed, <see cref="Stream.ReadTimeout"/> is <see cref="ReceiveTimeout"/> (Timeout.Infinite for
        /// none). StreamReader, BinaryReader and SslStream work on it. Disposing the stream closes the connection.
        /// </summary>
        public Stream GetStream()
        {
            OpenHandle();
            return new ConnectionStream(this);
        }

        /// <summary>Closes the connection; closing a closed connection does nothing.</summary>
        public void Close()
        {
            int closing;
            lock (gate)
            {
                closing = handle;
                handle = 0;
            }
            if (closing == 0)
                return;
            lock (OpenNow)
                OpenNow.Remove(this);
            Native.ClearError();
            if (Native.Disconnect(closing) != 0)
                throw ErrorCodes.Transfer("could not close the connection", Native.LastError(), false);
        }

        public void Dispose()
        {
            Close();
        }

        internal int ReceiveInto(byte[] buffer, int offset, int count)
        {
            int open = OpenHandle();
            GCHandle pinned = GCHandle.Alloc(buffer, GCHandleType.Pinned);
            try
            {
                int size = count;
                Native.ClearError();
                if (Native.Recv(open, Offset(pinned.AddrOfPinnedObject(), offset), ref size) != 1)
                    throw ErrorCodes.Transfer("could not receive", Native.LastError(), true);
                return size;
            }
            finally
            {
                pinned.Free();
            }
        }

        internal void ReceiveExactlyInto(byte[] buffer, int offset, int count)
        {
            int open = OpenHandle();
            GCHandle pinned = GCHandle.Alloc(buffer, GCHandleType.Pinned);
            try
            {
                Native.ClearError();
                if (Native.RecvExpectSizeData(open, Offset(pinned.AddrOfPinnedObject(), offset), count) == 1)
                    return;
                int code = Native.LastError();
                // Without a socket error, the receives stopped because the peer had closed.
                if (code == 0)
                    throw new EndOfStreamException("the peer closed the connection before " + count + " bytes arrived");
                throw ErrorCodes.Transfer("could not receive " + count + " bytes", code, true);
            }
            finally
            {
                pinned.Free();
            }
        }

        /// <summary>The library's blocking call on the thread pool, ended by closing the connection when cancelled.</summary>
        internal Task<T> Run<T>(Func<T> call, CancellationToken cancellationToken)
        {
            if (cancellationToken.IsCancellationRequested)
                return Task.FromCanceled<T>(cancellationToken);
            return Task.Run(() =>
            {
                bool aborted = false;
                using (cancellationToken.Register(() =>
                {
                    aborted = true;
                    Abort();
                }))
                {
                    try
                    {
                        T result = call();
                        if (!aborted)
                            return result;
                    }
                    catch (Exception) when (aborted)
                    {
                        // The call failed because the cancellation ended its socket.
                    }
                }
                CloseAfterAbort();
                throw new OperationCanceledException(cancellationToken);
            }, cancellationToken);
        }

        // Both directions ended: a receive or send blocked in the socket returns at once (closing the
        // descriptor alone would not wake it on Linux). The handle is closed once that call has returned.
        private void Abort()
        {
            lock (gate)
            {
                if (handle != 0)
                    Native.Shutdown(handle);
            }
        }

        /// <summary>Ends every open connection's socket (not its handle), as the process exits.</summary>
        internal static void EndAllAtExit()
        {
            Connection[] open;
            lock (OpenNow)
            {
                open = new Connection[OpenNow.Count];
                OpenNow.CopyTo(open);
            }
            foreach (Connection connection in open)
                connection.Abort();
        }

        private void CloseAfterAbort()
        {
            try
            {
                Close();
            }
            catch (VantorilException)
            {
                // The socket was ended by the cancellation; its close has nothing more to say.
            }
        }

        private static void SendAll(int open, IntPtr data, long length)
        {
            long sent = 0;
            do
            {
                int piece = (int)Math.Min(length - sent, int.MaxValue);
                Native.ClearError();
                if (Native.Send(open, Offset(data, sent), piece) != 1)
                    throw ErrorCodes.Transfer("could not send " + length + " bytes (" + sent + " sent)", Native.LastError(), false);
                sent += piece;
            } while (sent < length);
        }

        private static IntPtr Offset(IntPtr start, long offset)
        {
            return new IntPtr(start.ToInt64() + offset);
        }

        private int OpenHandle()
        {
            int open = handle;
            if (open == 0)
                throw new InvalidOperationException("the connection is not open");
            return open;
        }

        private static void CheckAddress(string host, int port)
        {
            if (host == null)
                throw new ArgumentNullException("host");
            if (port < 0 || port > PortMax)
                throw new ArgumentOutOfRangeException("port", port, "a port is 0 to " + PortMax);
            if (!IsDottedAddress(host))
                throw new ArgumentException("the host is a dotted IPv4 address (four decimal numbers 0-255), not \"" +
                                            host + "\"", "host");
        }

        /// <summary>Four decimal numbers 0-255, no leading zeros (the C library would read 010 as octal).</summary>
        private static bool IsDottedAddress(string host)
        {
            string[] parts = host.Split('.');
            if (parts.Length != 4)
                return false;
            foreach (string part in parts)
            {
                if (part.Length == 0 || part.Length > 3 || (part.Length > 1 && part[0] == '0'))
                    return false;
                int value = 0;
                foreach (char digit in part)
                {
                    if (digit < '0' || digit > '9')
                        return false;
                    value = value * 10 + (digit - '0');
                }
                if (value > 255)
                    return false;
            }
            return true;
        }

        internal static void CheckRange(byte[] buffer, int offset, int count)
        {
            if (buffer == null)
                throw new ArgumentNullException("buffer");
            if (offset < 0 || offset > buffer.Length)
                throw new ArgumentOutOfRangeException("offset", "the offset lies outside the buffer");
            if (count < 0 || count > buffer.Length - offset)
                throw new ArgumentOutOfRangeException("count", "the count runs past the buffer's end");
        }

        private static byte[] NewBuffer(int count)
        {
            if (count < 0)
                throw new ArgumentOutOfRangeException("count", "a byte count is not negative");
            return new byte[Math.Max(count, 1)];
        }
    }
}
