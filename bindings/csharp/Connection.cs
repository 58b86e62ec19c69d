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
using System.IO;
using System.Runtime.InteropServices;
using System.Threading;
using System.Threading.Tasks;

namespace Vantoril
{
    /// <summary>One TCP connection through the library; dispose of it (using) to close it.</summary>
    /// <remarks>
    /// A close (Close, Dispose, the end of a using block, the finaliser of a connection nobody holds, a
    /// cancelled call, the process's exit) while other calls on the connection wait wakes them at once:
    /// they fail with <see cref="ObjectDisposedException"/>, as System.Net.Sockets does, and never return
    /// bytes of another connection. The Async methods run the library's blocking call on a thread-pool
    /// thread. Cancelling one while it waits ends it by closing the connection (the library has no other way
    /// to stop a call), and its task ends as cancelled; a token cancelled before the call starts leaves the
    /// connection as it is. A connect cannot be stopped once it runs: a cancelled ConnectAsync ends its task
    /// at once, and the connect, going on in the background, closes what it opens. As the process exits,
    /// the binding closes the connections still open, so that a call still waiting in one returns and the
    /// process can end.
    /// </remarks>
    public sealed class Connection : IDisposable
    {
        private const int PortMax = 65535;

        // None before the first connect; after a close, the closed one until the next connect.
        private ConnectionHandle handle;
        private int receiveTimeout;

        /// <summary>Probes the host, then opens a connection to host:port (see <see cref="Connect(string, int, TimeSpan)"/>).</summary>
        public static Connection Open(string host, int port)
        {
            return Open(host, port, Timeout.InfiniteTimeSpan);
        }

        /// <summary>Probes the host, then opens a connection to host:port within the connect time-out.</summary>
        public static Connection Open(string host, int port, TimeSpan connectTimeout)
        {
            var connection = new Connection();
            connection.Connect(host, port, connectTimeout);
            return connection;
        }

        /// <summary>Probes the host, then opens a connection to host:port, off the calling thread.</summary>
        public static Task<Connection> OpenAsync(string host, int port, CancellationToken cancellationToken = default(CancellationToken))
        {
            return OpenAsync(host, port, Timeout.InfiniteTimeSpan, cancellationToken);
        }

        /// <summary>
        /// Probes the host, then opens a connection to host:port within the connect time-out, off the calling
        /// thread (see <see cref="ConnectAsync(string, int, TimeSpan, CancellationToken)"/>).
        /// </summary>
        public static Task<Connection> OpenAsync(string host, int port, TimeSpan connectTimeout,
                                                 CancellationToken cancellationToken = default(CancellationToken))
        {
            var connection = new Connection();
            // Not an async method: the arguments are checked at once, as ConnectAsync checks them.
            return Opened(connection, connection.ConnectAsync(host, port, connectTimeout, cancellationToken));
        }

        private static async Task<Connection> Opened(Connection connection, Task connect)
        {
            await connect.ConfigureAwait(false);
            return connection;
        }

        public bool Connected
        {
            get
            {
                ConnectionHandle current = Volatile.Read(ref handle);
                return current != null && !current.Closing;
            }
        }

        /// <summary>Probes the host, then connects to host:port, with the system's own connect time-out.</summary>
        public void Connect(string host, int port)
        {
            Connect(host, port, Timeout.InfiniteTimeSpan);
        }

        /// <summary>
        /// Probes the host, then connects to host:port; the TCP connect after the probe gives up once
        /// connectTimeout has passed (the probe is not counted: a host that answers no echo request costs
        /// its 5 s first).
        /// </summary>
        /// <param name="host">
        /// A dotted IPv4 address: four decimal numbers 0-255 (no leading zeros); or, where the library has
        /// QBL_ConnectWithin (Linux, 64-bit Windows), a host name, which the probe resolves.
        /// </param>
        /// <param name="port">0 to 65535.</param>
        /// <param name="connectTimeout">
        /// More than 0 and at most <see cref="int.MaxValue"/> ms, or <see cref="Timeout.InfiniteTimeSpan"/>
        /// for the system's own time-out (over two minutes on Linux for a host that never answers).
        /// </param>
        /// <exception cref="ArgumentException">
        /// The host is neither a dotted IPv4 address nor a host name, or is a name where the library has no
        /// QBL_ConnectWithin (the 32-bit DLL).
        /// </exception>
        /// <exception cref="ArgumentOutOfRangeException">The port is outside 0 to 65535, or the time-out out of range.</exception>
        /// <exception cref="NotSupportedException">A time-out where the library has no QBL_ConnectWithin (the 32-bit DLL).</exception>
        /// <exception cref="VantorilException">
        /// The probe refused the host, or TCP's connect failed (<see cref="VantorilErrorKind.TimedOut"/> once the
        /// time-out has passed): see its Kind.
        /// </exception>
        public void Connect(string host, int port, TimeSpan connectTimeout)
        {
            uint timeoutMs = CheckConnect(host, port, connectTimeout);
            BeginConnect();
            try
            {
                Open(host, port, timeoutMs);
            }
            finally
            {
                EndConnect();
            }
        }

        /// <summary><see cref="Connect(string, int)"/> off the calling thread.</summary>
        public Task ConnectAsync(string host, int port, CancellationToken cancellationToken = default(CancellationToken))
        {
            return ConnectAsync(host, port, Timeout.InfiniteTimeSpan, cancellationToken);
        }

        /// <summary>
        /// <see cref="Connect(string, int, TimeSpan)"/> off the calling thread. The arguments are checked at
        /// once. A token cancelled while the connect runs ends the task at once as cancelled; the library's
        /// connect cannot be stopped and goes on meanwhile (for the probe and at most connectTimeout after
        /// it), then closes what it made. Until it has returned, a further connect on this connection throws
        /// <see cref="InvalidOperationException"/>.
        /// </summary>
        public Task ConnectAsync(string host, int port, TimeSpan connectTimeout,
                                 CancellationToken cancellationToken = default(CancellationToken))
        {
            uint timeoutMs = CheckConnect(host, port, connectTimeout);
            if (cancellationToken.IsCancellationRequested)
                return Task.FromCanceled(cancellationToken);
            var ended = new TaskCompletionSource<bool>(TaskCreationOptions.RunContinuationsAsynchronously);
            BeginConnect();
            try
            {
                CancellationTokenRegistration giveUp = cancellationToken.Register(() => ended.TrySetCanceled(cancellationToken));
                Task.Run(() =>
                {
                    try
                    {
                        ConnectionHandle opened = Open(host, port, timeoutMs);
                        if (!ended.TrySetResult(true))
                            opened.WakeAndClose();
                    }
                    catch (Exception error)
                    {
                        // After a cancellation the task has ended: nobody is left to hear of the failure.
                        ended.TrySetException(error);
                    }
                    finally
                    {
                        giveUp.Dispose();
                        EndConnect();
                    }
                });
            }
            catch
            {
                EndConnect();
                throw;
            }
            return ended.Task;
        }

        // 1 while a connect runs in the library, so that a second one on this connection (also one started
        // after the first was given up by its token) fails at once instead of racing it.
        private int connecting;

        /// <summary>Takes the connection's one connect, until EndConnect; throws if it is taken or open.</summary>
        private void BeginConnect()
        {
            if (Interlocked.CompareExchange(ref connecting, 1, 0) != 0)
                throw new InvalidOperationException("a connect on this connection is still running");
            ConnectionHandle before = Volatile.Read(ref handle);
            if (before != null && !before.Closing)
            {
                EndConnect();
                throw new InvalidOperationException("this connection is already open");
            }
        }

        private void EndConnect()
        {
            Volatile.Write(ref connecting, 0);
        }

        /// <summary>The library's connect, and the handle it gives, which becomes the connection's.</summary>
        private ConnectionHandle Open(string host, int port, uint timeoutMs)
        {
            ConnectionHandle before = Volatile.Read(ref handle);
            // On Windows a refusal by the probe leaves no code: whatever a code then says is TCP's own.
            Native.ClearError();
            int value = Native.HasConnectWithin ? Native.ConnectWithin(host, port, timeoutMs) : Native.Connect(host, port);
            if (value == 0)
                throw ErrorCodes.Failure("could not connect to " + host + ":" + port, Native.LastError(), ErrorCodes.Call.Connect);
            var opened = new ConnectionHandle(value);
            if (Interlocked.CompareExchange(ref handle, opened, before) != before)
            {
                opened.WakeAndClose();
                throw new InvalidOperationException("this connection was opened by another call meanwhile");
            }
            if (receiveTimeout != 0)
                ReceiveTimeout = receiveTimeout;
            return opened;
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
                if (!Connected)
                    return;
                ConnectionHandle lent = Lend();
                try
                {
                    Native.ClearError();
                    int done = Native.SetTimeout(lent.Value, (uint)value);
                    int code = Native.LastError();
                    lent.ThrowIfClosing();
                    if (done != 1)
                        throw ErrorCodes.Failure("could not set the time-out", code, ErrorCodes.Call.Send);
                }
                finally
                {
                    lent.Return();
                }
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
            GCHandle pinned = GCHandle.Alloc(data, GCHandleType.Pinned);
            try
            {
                SendAll(Offset(pinned.AddrOfPinnedObject(), offset), count);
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
            SendAll(data, length);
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
            Lend().Return();
            return new ConnectionStream(this);
        }

        /// <summary>
        /// Closes the connection: the calls that wait in it fail at once with
        /// <see cref="ObjectDisposedException"/>, and the connection's handle goes back to the library when
        /// the last of them has returned. Closing a closed connection does nothing.
        /// </summary>
        public void Close()
        {
            ConnectionHandle current = Volatile.Read(ref handle);
            if (current != null)
                current.WakeAndClose();
        }

        public void Dispose()
        {
            Close();
        }

        internal int ReceiveInto(byte[] buffer, int offset, int count)
        {
            ConnectionHandle lent = Lend();
            GCHandle pinned = GCHandle.Alloc(buffer, GCHandleType.Pinned);
            try
            {
                int size = count;
                Native.ClearError();
                int done = Native.Recv(lent.Value, Offset(pinned.AddrOfPinnedObject(), offset), ref size);
                int code = Native.LastError();
                lent.ThrowIfClosing();
                if (done != 1)
                    throw ErrorCodes.Failure("could not receive", code, ErrorCodes.Call.Recv);
                return size;
            }
            finally
            {
                pinned.Free();
                lent.Return();
            }
        }

        internal void ReceiveExactlyInto(byte[] buffer, int offset, int count)
        {
            ConnectionHandle lent = Lend();
            GCHandle pinned = GCHandle.Alloc(buffer, GCHandleType.Pinned);
            try
            {
                Native.ClearError();
                int done = Native.RecvExpectSizeData(lent.Value, Offset(pinned.AddrOfPinnedObject(), offset), count);
                int code = Native.LastError();
                lent.ThrowIfClosing();
                // Without a socket error the receives stopped because the peer had closed: the error table's
                // peer-closed, an EndOfStreamException.
                if (done != 1)
                    throw ErrorCodes.Failure("could not receive " + count + " bytes", code, ErrorCodes.Call.Recv);
            }
            finally
            {
                pinned.Free();
                lent.Return();
            }
        }

        /// <summary>
        /// The library's blocking call on the thread pool, ended by closing the connection when cancelled: the
        /// call then fails as closed, or returns, and the task ends as cancelled all the same.
        /// </summary>
        internal Task<T> Run<T>(Func<T> call, CancellationToken cancellationToken)
        {
            if (cancellationToken.IsCancellationRequested)
                return Task.FromCanceled<T>(cancellationToken);
            return Task.Run(() =>
            {
                bool cancelled = false;
                using (cancellationToken.Register(() =>
                {
                    Volatile.Write(ref cancelled, true);
                    Close();
                }))
                {
                    try
                    {
                        T result = call();
                        if (!Volatile.Read(ref cancelled))
                            return result;
                    }
                    catch (Exception) when (Volatile.Read(ref cancelled))
                    {
                        // The call failed because the cancellation closed its connection.
                    }
                }
                Close();
                throw new OperationCanceledException(cancellationToken);
            }, cancellationToken);
        }

        private void SendAll(IntPtr data, long length)
        {
            ConnectionHandle lent = Lend();
            try
            {
                long sent = 0;
                do
                {
                    int piece = (int)Math.Min(length - sent, int.MaxValue);
                    Native.ClearError();
                    int done = Native.Send(lent.Value, Offset(data, sent), piece);
                    int code = Native.LastError();
                    lent.ThrowIfClosing();
                    if (done != 1)
                        throw ErrorCodes.Failure("could not send " + length + " bytes (" + sent + " sent)", code, ErrorCodes.Call.Send);
                    sent += piece;
                } while (sent < length);
            }
            finally
            {
                lent.Return();
            }
        }

        private static IntPtr Offset(IntPtr start, long offset)
        {
            return new IntPtr(start.ToInt64() + offset);
        }

        /// <summary>
        /// The handle, lent to one call until its Return: InvalidOperationException before the first
        /// connect, ObjectDisposedException (an InvalidOperationException too) after a close.
        /// </summary>
        private ConnectionHandle Lend()
        {
            ConnectionHandle current = Volatile.Read(ref handle);
            if (current == null)
                throw new InvalidOperationException("the connection is not open");
            current.Lend();
            return current;
        }

        /// <summary>
        /// The arguments of a connect, checked before any probe: the time-out in the library's milliseconds
        /// (0: none). Only a host name or a time-out asks the library whether it has QBL_ConnectWithin.
        /// </summary>
        private static uint CheckConnect(string host, int port, TimeSpan connectTimeout)
        {
            if (host == null)
                throw new ArgumentNullException("host");
            if (port < 0 || port > PortMax)
                throw new ArgumentOutOfRangeException("port", port, "a port is 0 to " + PortMax);
            uint timeoutMs = Milliseconds(connectTimeout);
            const string Dotted = "a dotted IPv4 address (four decimal numbers 0-255)";
            if (!IsDottedAddress(host))
            {
                if (IsNumericForm(host) || !IsHostName(host))
                    throw new ArgumentException("the host is " + Dotted + " or a host name (ASCII letters, digits and " +
                                                "hyphens, in labels joined by dots), not \"" + host + "\"", "host");
                if (!Native.HasConnectWithin)
                    throw new ArgumentException("the host is " + Dotted + ", not \"" + host + "\": " +
                                                Native.WithoutConnectWithin + ", and QBL_Connect takes no names", "host");
            }
            if (timeoutMs != 0 && !Native.HasConnectWithin)
                throw new NotSupportedException("a connect time-out needs QBL_ConnectWithin: " + Native.WithoutConnectWithin +
                                                "; connect with Timeout.InfiniteTimeSpan, or give up on the task by its token");
            return timeoutMs;
        }

        // The library's 0 is no deadline; a time-out too short for a millisecond waits one.
        private static uint Milliseconds(TimeSpan connectTimeout)
        {
            if (connectTimeout == Timeout.InfiniteTimeSpan)
                return 0;
            if (connectTimeout <= TimeSpan.Zero || connectTimeout.TotalMilliseconds > int.MaxValue)
                throw new ArgumentOutOfRangeException("connectTimeout", connectTimeout,
                                                      "a connect time-out is more than 0 and at most int.MaxValue ms, " +
                                                      "or Timeout.InfiniteTimeSpan for none");
            return (uint)Math.Ceiling(connectTimeout.TotalMilliseconds);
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

        private const int NameAtMost = 253;
        private const int LabelAtMost = 63;

        /// <summary>
        /// ASCII letters, digits and hyphens in labels of 1 to 63 joined by dots, no label starting or ending
        /// with a hyphen, the last one not a number.
        /// </summary>
        private static bool IsHostName(string host)
        {
            if (host.Length == 0 || host.Length > NameAtMost)
                return false;
            string[] labels = host.Split('.');
            foreach (string label in labels)
            {
                if (label.Length == 0 || label.Length > LabelAtMost || label[0] == '-' || label[label.Length - 1] == '-')
                    return false;
                foreach (char c in label)
                    if (!(c >= 'a' && c <= 'z' || c >= 'A' && c <= 'Z' || c >= '0' && c <= '9' || c == '-'))
                        return false;
            }
            return !IsDecimal(labels[labels.Length - 1]);
        }

        /// <summary>
        /// What the C resolver would read as an address of its own forms, not as a name: numbers in decimal,
        /// octal or hexadecimal joined by dots (127.1, 0x7f000001, 010.0.0.1, which is 8.0.0.1).
        /// </summary>
        private static bool IsNumericForm(string host)
        {
            foreach (string label in host.Split('.'))
            {
                bool hexadecimal = label.Length >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X');
                string digits = hexadecimal ? label.Substring(2) : label;
                foreach (char c in digits)
                    if (!(c >= '0' && c <= '9' || hexadecimal && (c >= 'a' && c <= 'f' || c >= 'A' && c <= 'F')))
                        return false;
                if (digits.Length == 0 && !hexadecimal)
                    return false;
            }
            return true;
        }

        private static bool IsDecimal(string label)
        {
            foreach (char c in label)
                if (c < '0' || c > '9')
                    return false;
            return label.Length > 0;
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
