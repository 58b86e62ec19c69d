// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

// The C# binding against a built library (beside this program) and the echo peer (tests/support/peer.py),
// with VANTORIL_PEER_PORT and VANTORIL_CLOSED_PORT set (and VANTORIL_TLS_PORT, VANTORIL_TLS_THUMBPRINT for a
// local TLS server that sends each line back reversed; VANTORIL_ERROR_KINDS, bindings/error-kinds.json's
// codes as lines "platform op code kind"). Prints one line per case and "binding test: ok" at the end; a
// failure ends the program with exit code 1.
//
// usage: test.dll                 the cases, the library's text on standard output (the default)
//        test.dll nowhere         connects with the text sent nowhere
//        test.dll logger FILE     connects with each line to a logger that writes "[line]" to FILE (and
//                                 throws once), on Linux with a second logger for a while
//        test.dll writer FILE     the same through a TextWriter
//        test.dll waiting FILE    a logger, and a receive still waiting as the program ends
//        test.dll blocked         a logger that writes to standard output, a full pipe nobody reads, as
//                                 the program ends
//        (the last two print "exiting" on standard error as Main returns, for the runner's clock)
//        test.dll probe slow|unanswered HOST PORT
//                                 a connect to a host that answers the probe slowly (refused by the probe)
//                                 or not at all (the probe passes; nothing listens on PORT)
//        test.dll deadline HOST NAME
//                                 connects with a time-out to a switched-off HOST, and by a NAME that the
//                                 hosts file gives 127.0.0.1 (in a network namespace of the runner's own)
using System;
using System.Collections.Generic;
using System.IO;
using System.Net;
using System.Net.Security;
using System.Net.Sockets;
using System.Runtime.CompilerServices;
using System.Security.Cryptography.X509Certificates;
using System.Text;
using System.Threading;
using System.Threading.Tasks;
using Vantoril;

// A case that cannot run here, and says why.
public sealed class Skipped : Exception
{
    public Skipped(string reason) : base(reason)
    {
    }
}

public static class CsharpTest
{
    private static readonly int Port = int.Parse(Environment.GetEnvironmentVariable("VANTORIL_PEER_PORT"));
    private static readonly int ClosedPort = int.Parse(Environment.GetEnvironmentVariable("VANTORIL_CLOSED_PORT"));
    private static readonly bool Windows = Environment.OSVersion.Platform == PlatformID.Win32NT;
    private static readonly int TimeoutCode = Windows ? 10060 : 11;  // WSAETIMEDOUT, EAGAIN
    private static readonly int RefusedCode = Windows ? 10061 : 111; // WSAECONNREFUSED, ECONNREFUSED
    // Connects in the output runs: more text than one of the DLL's 4 KiB batches, so that lines arrive
    // both while the program runs and as it exits.
    private const int OutputConnects = 60;

    private static void Check(bool condition, string what)
    {
        if (!condition)
            throw new Exception("check failed: " + what);
    }

    private static T Throws<T>(Action action, string what) where T : Exception
    {
        try
        {
            action();
        }
        catch (T expected)
        {
            return expected;
        }
        throw new Exception("no " + typeof(T).Name + ": " + what);
    }

    // The exception a task ended with, waited for at most 30 s (or waitMs) so that a fault fails and never hangs.
    private static Exception Fault(Task task, string what, int waitMs = 30000)
    {
        try
        {
            Check(task.Wait(waitMs), what + " ended within " + waitMs + " ms");
        }
        catch (AggregateException error)
        {
            return error.InnerException;
        }
        throw new Exception("no failure: " + what);
    }

    private static Connection Open(string command)
    {
        var connection = Connection.Open("127.0.0.1", Port);
        connection.ReceiveTimeout = 20000;
        connection.Send(Encoding.ASCII.GetBytes(command));
        return connection;
    }

    private static byte[] Pattern(int count)
    {
        var bytes = new byte[count];
        for (int i = 0; i < count; i++)
            bytes[i] = (byte)(i * 131 + 17);
        return bytes;
    }

    private static void EchoOneMiB()
    {
        byte[] sent = Pattern(1 << 20);
        using (var connection = Open("ECHO\n"))
        {
            connection.Send(sent);
            byte[] received = connection.ReceiveExactly(sent.Length);
            Check(received.Length == sent.Length, "the echo's length");
            for (int i = 0; i < sent.Length; i++)
                Check(received[i] == sent[i], "echoed byte " + i);
        }
    }

    // A part of an array, by offset and count, through the synchronous and the Task forms.
    private static void OffsetsAndAsync()
    {
        byte[] sent = Pattern(300000);
        using (var connection = Connection.OpenAsync("127.0.0.1", Port).Result)
        {
            connection.ReceiveTimeout = 20000;
            connection.SendAsync(Encoding.ASCII.GetBytes("ECHO\n")).Wait();
            connection.Send(sent, 1000, 5000);
            connection.SendAsync(sent, 6000, 294000).Wait();
            var received = new byte[sent.Length];
            Array.Copy(connection.ReceiveExactlyAsync(3000).Result, 0, received, 1000, 3000);
            int at = 4000;
            while (at < sent.Length)
                at += connection.ReceiveAsync(received, at, sent.Length - at).Result;
            for (int i = 1000; i < sent.Length; i++)
                Check(received[i] == sent[i], "echoed byte " + i);
            Throws<ArgumentOutOfRangeException>(() => connection.Send(sent, 299999, 2), "a count past the end");
            Throws<ArgumentOutOfRangeException>(() => connection.Send(sent, -1, 1), "a negative offset");
        }
    }

    private static void TimeOut()
    {
        using (var connection = Open("SILENT\n"))
        {
            connection.ReceiveTimeout = 200;
            Check(connection.ReceiveTimeout == 200, "the time-out reads back");
            var once = Throws<VantorilException>(() => connection.Receive(10), "Receive past the time-out");
            var exactly = Throws<VantorilException>(() => connection.ReceiveExactly(10), "ReceiveExactly past it");
            foreach (var error in new[] { once, exactly })
                Check(error.TimedOut && error.Kind == VantorilErrorKind.TimedOut && error.SocketErrorCode == TimeoutCode &&
                      error.SocketError == SocketError.TimedOut, "a time-out: " + error.Message);
        }
    }

    // A time-out set before the connect bounds the receives of the connection it makes. The peer's one
    // byte after 1.5 s ends the receive even where the time-out was lost, so a fault fails and never hangs.
    private static void TimeOutBeforeConnect()
    {
        using (var connection = new Connection())
        {
            connection.ReceiveTimeout = 200;
            connection.Connect("127.0.0.1", Port);
            connection.Send(Encoding.ASCII.GetBytes("PIECES 1@1500 CLOSE\n"));
            var error = Throws<VantorilException>(() => connection.Receive(10), "Receive past the earlier time-out");
            Check(error.TimedOut && error.SocketErrorCode == TimeoutCode, "a time-out: " + error.Message);
        }
    }

    private static void PeerClose()
    {
        using (var connection = Open("SEND 10 CLOSE\n"))
        {
            var error = Throws<EndOfStreamException>(() => connection.ReceiveExactly(20), "a cut-short receive");
            Check(error.Message.Contains("closed"), "the message says so: " + error.Message);
            Check(connection.Receive(10).Length == 0, "Receive after the close gives no bytes");
        }
    }

    private static void Refused()
    {
        var error = Throws<VantorilException>(() => Connection.Open("127.0.0.1", ClosedPort), "a refused connect");
        Check(!error.TimedOut && error.SocketErrorCode == RefusedCode && error.Kind == VantorilErrorKind.ConnectionRefused &&
              error.SocketError == SocketError.ConnectionRefused, "a refusal: " + error.Message);
        var inner = error.InnerException as SocketException;
        Check(inner != null && inner.SocketErrorCode == SocketError.ConnectionRefused, "the inner SocketException");
        // The Task form's failure is the same error, not a cancellation: no token was cancelled.
        Task connect = new Connection().ConnectAsync("127.0.0.1", ClosedPort);
        Exception failure = Fault(connect, "a refused async connect");
        var failed = failure as VantorilException;
        Check(connect.IsFaulted && failed != null && failed.Kind == VantorilErrorKind.ConnectionRefused &&
              failed.SocketErrorCode == RefusedCode, "the task faults with the refusal: " + connect.Status + ", " + failure);
    }

    // The table's kind of what a call raised.
    private static string TableKind(Exception error)
    {
        if (error is ObjectDisposedException)
            return "closed";
        if (error is EndOfStreamException)
            return "peer-closed";
        switch (((VantorilException)error).Kind)
        {
            case VantorilErrorKind.ConnectionRefused: return "refused";
            case VantorilErrorKind.ConnectionReset: return "reset";
            case VantorilErrorKind.ConnectionAborted: return "aborted";
            case VantorilErrorKind.HostUnreachable: return "unreachable";
            case VantorilErrorKind.NetworkUnreachable: return "unreachable";
            case VantorilErrorKind.TimedOut: return "timeout";
            case VantorilErrorKind.BrokenPipe: return "broken-pipe";
            case VantorilErrorKind.ProbeHostNotFound: return "host-not-found";
            case VantorilErrorKind.ProbeTooSlow: return "slow-host";
            case VantorilErrorKind.ProbeSocketFailed: return "probe-socket";
            case VantorilErrorKind.Other: return "other";
            default: return "unknown kind " + ((VantorilException)error).Kind;
        }
    }

    // Every code of bindings/error-kinds.json, of both platforms, raises the table's kind here; a code it
    // does not list is other. And .NET's names for a few, as its own sockets give them.
    private static void ErrorKinds()
    {
        var calls = new Dictionary<string, ErrorCodes.Call> { { "connect", ErrorCodes.Call.Connect },
                                                              { "send", ErrorCodes.Call.Send },
                                                              { "recv", ErrorCodes.Call.Recv } };
        var wrong = new List<string>();
        int rows = 0;
        foreach (string row in File.ReadAllLines(Environment.GetEnvironmentVariable("VANTORIL_ERROR_KINDS")))
        {
            string[] field = row.Split(' ');
            string raised = TableKind(ErrorCodes.Failure(field[0] == "windows", "call", int.Parse(field[2]), calls[field[1]]));
            if (raised != field[3])
                wrong.Add(row + " raises " + raised);
            rows++;
        }
        foreach (bool windows in new[] { false, true })
            foreach (ErrorCodes.Call call in calls.Values)
                if (TableKind(ErrorCodes.Failure(windows, "call", 12345, call)) != "other")
                    wrong.Add("an unlisted code on " + call + " is not other");
        Check(rows > 50 && wrong.Count == 0, rows + " codes, these disagree: " + string.Join("; ", wrong));
        var names = new object[,] { { false, 111, ErrorCodes.Call.Connect, SocketError.ConnectionRefused },
                                    { false, 6, ErrorCodes.Call.Connect, SocketError.HostNotFound },
                                    { false, 11, ErrorCodes.Call.Recv, SocketError.TimedOut },
                                    { false, 11, ErrorCodes.Call.Send, SocketError.SocketError },
                                    { false, 32, ErrorCodes.Call.Send, SocketError.Shutdown },
                                    { false, 103, ErrorCodes.Call.Recv, SocketError.ConnectionAborted },
                                    { true, 10061, ErrorCodes.Call.Connect, SocketError.ConnectionRefused },
                                    { true, 11001, ErrorCodes.Call.Connect, SocketError.HostNotFound },
                                    { true, 0, ErrorCodes.Call.Connect, SocketError.SocketError } };
        for (int i = 0; i < names.GetLength(0); i++)
        {
            var error = (VantorilException)ErrorCodes.Failure((bool)names[i, 0], "call", (int)names[i, 1], (ErrorCodes.Call)names[i, 2]);
            Check(error.SocketError == (SocketError)names[i, 3] && error.TimedOut == (error.Kind == VantorilErrorKind.TimedOut),
                  "code " + names[i, 1] + " on " + names[i, 2] + ": " + error.SocketError);
        }
    }

    // Asked when needed: the question loads the library, which on Windows fixes where its text goes.
    private static bool Names
    {
        get { return Native.HasConnectWithin; }
    }

    private static void BadArguments()
    {
        foreach (int port in new[] { -1, 65536, 72636, -58436 })
            Throws<ArgumentOutOfRangeException>(() => Connection.Open("127.0.0.1", port), "port " + port);
        // Neither a dotted address nor a name anywhere: the C resolver's own numeric forms among them (0x7f.1
        // and 127.1 are 127.0.0.1, 010.0.0.1 is 8.0.0.1).
        var hosts = new List<string> { "", "127.0.0.256", "127.1", "1.2.3.4.5", "010.0.0.1", "0x7f000001", "0x7f.1",
                                       " 127.0.0.1", "127.0.0.1 ", "1..2.3", "::1", "host.123", "under_score.test",
                                       "-dash.test", new string('a', 64) + ".test", "dot..test", "\u00fcni.test" };
        // Names, where the library takes none (the 32-bit DLL); elsewhere they would reach the resolver.
        if (!Names)
            hosts.AddRange(new[] { "localhost", "terminal-17.plant.test" });
        foreach (string host in hosts)
            Throws<ArgumentException>(() => Connection.Open(host, Port), "host \"" + host + "\"");
        Throws<ArgumentNullException>(() => Connection.Open(null, Port), "no host");
        Throws<ArgumentOutOfRangeException>(() => new Connection().ConnectAsync("127.0.0.1", 65536), "an async connect's port");
        foreach (TimeSpan timeout in new[] { TimeSpan.Zero, TimeSpan.FromMilliseconds(-2), TimeSpan.FromDays(25) })
        {
            Throws<ArgumentOutOfRangeException>(() => Connection.Open("127.0.0.1", Port, timeout), "a time-out of " + timeout);
            Throws<ArgumentOutOfRangeException>(() => new Connection().ConnectAsync("127.0.0.1", Port, timeout),
                                                "an async connect's time-out of " + timeout);
        }
    }

    // Where the library has no QBL_ConnectWithin (always the 32-bit DLL), a time-out or a name is refused
    // before any probe, saying why, also by the Task forms; without a time-out every target connects.
    // Where it has, the time-out does not stand in the way of a peer that answers, nor of TCP's refusal.
    private static void ConnectTimeout()
    {
        TimeSpan timeout = TimeSpan.FromSeconds(5);
        bool win32 = Windows && IntPtr.Size == 4;
        Check(!win32 || !Names, "the 32-bit DLL has no QBL_ConnectWithin");
        using (Connection.Open("127.0.0.1", Port, Timeout.InfiniteTimeSpan))
        {
        }
        if (!Names)
        {
            string why = win32 ? "the 32-bit Vantoril.dll has no QBL_ConnectWithin" : "has no QBL_ConnectWithin";
            var errors = new Exception[] {
                Throws<NotSupportedException>(() => Connection.Open("127.0.0.1", Port, timeout), "a time-out"),
                Throws<NotSupportedException>(() => new Connection().ConnectAsync("127.0.0.1", Port, timeout), "an async time-out"),
                Throws<ArgumentException>(() => Connection.Open("terminal-17.plant.test", Port), "a name"),
                Throws<ArgumentException>(() => Connection.OpenAsync("terminal-17.plant.test", Port), "an async name"),
            };
            foreach (Exception error in errors)
                Check(error.Message.Contains(why), "the error says why: " + error.Message);
            if (!win32)
                throw new Skipped("the library has no QBL_ConnectWithin; its refusals are checked");
            return;
        }
        using (var connection = Connection.Open("127.0.0.1", Port, timeout))
        {
            connection.ReceiveTimeout = 20000;
            connection.Send(Encoding.ASCII.GetBytes("ECHO\nwithin"));
            Check(Encoding.ASCII.GetString(connection.ReceiveExactly(6)) == "within", "the echo after a connect with a time-out");
        }
        var refused = Throws<VantorilException>(() => Connection.Open("127.0.0.1", ClosedPort, timeout), "a refused connect");
        Check(refused.Kind == VantorilErrorKind.ConnectionRefused && refused.SocketErrorCode == RefusedCode,
              "refused, not timed out: " + refused.Message);
    }

    private static void ClosedConnection()
    {
        var connection = Connection.Open("127.0.0.1", Port);
        connection.Dispose();
        Check(!connection.Connected, "disposed");
        Throws<ObjectDisposedException>(() => connection.Send(new byte[1]), "a send after the close");
        Throws<ObjectDisposedException>(() => connection.Receive(1), "a receive after the close");
        connection.Close();
        Throws<InvalidOperationException>(() => new Connection().Receive(1), "a receive before any connect");
    }

    // Rounds of: a call waiting on connection A when this thread closes A, then B (which may get A's
    // descriptor number) to a peer that sends a secret at once, and collections meanwhile (Mono stops the
    // threads with signals for them, which interrupt the waiting receive; Wine suspends them). The waiting
    // call fails as closed within 2 s and never with B's bytes; B reads its secret whole. The waiting call
    // is a receive on a thread of its own in even rounds, a ReceiveExactlyAsync in odd ones.
    private const int CloseRounds = 200;
    private static readonly TimeSpan CloseRoundsAtMost = TimeSpan.FromSeconds(120);

    private static void CloseWhilePending()
    {
        var listener = new TcpListener(IPAddress.Loopback, 0);
        listener.Start();
        int secretPort = ((IPEndPoint)listener.LocalEndpoint).Port;
        var all = System.Diagnostics.Stopwatch.StartNew();
        int round = 0;
        try
        {
            for (; round < CloseRounds && all.Elapsed < CloseRoundsAtMost; round++)
                CloseRound(round, listener, secretPort);
        }
        finally
        {
            listener.Stop();
        }
        Console.WriteLine("close while pending: " + round + " rounds in " + all.ElapsedMilliseconds + " ms");
    }

    private static void CloseRound(int round, TcpListener listener, int secretPort)
    {
        byte[] secret = Encoding.ASCII.GetBytes("the secret of round " + round + " on B");
        Connection a = Open("SILENT\n");
        Task<byte[]> pending = round % 2 == 0
            ? Task.Factory.StartNew(() => a.Receive(64), TaskCreationOptions.LongRunning)
            : a.ReceiveExactlyAsync(secret.Length);
        Thread.Sleep(3);
        var closed = System.Diagnostics.Stopwatch.StartNew();
        a.Dispose();
        Task<Socket> accepting = listener.AcceptSocketAsync();
        using (Connection b = Connection.Open("127.0.0.1", secretPort))
        {
            Check(accepting.Wait(10000), "B's peer accepted");
            using (Socket peer = accepting.Result)
            {
                peer.Send(secret);
                for (int i = 0; i < 3; i++)
                    GC.Collect();
                Exception error = Fault(pending, "round " + round + ": the call pending on A", 2000);
                Check(error is ObjectDisposedException, "round " + round + ": A's call fails as closed: " + error);
                Check(closed.ElapsedMilliseconds < 2000, "round " + round + ": within 2 s of the close");
                b.ReceiveTimeout = 10000;
                byte[] received;
                try
                {
                    received = b.ReceiveExactly(secret.Length);
                }
                catch (Exception failure)
                {
                    throw new Exception("round " + round + ": B's own receive failed (another call took its bytes?)", failure);
                }
                Check(Encoding.ASCII.GetString(received) == Encoding.ASCII.GetString(secret),
                      "round " + round + ": B reads its secret whole");
            }
        }
    }

    // A connection nobody holds any more is closed by its finaliser: its peer sees the end of the stream.
    private static void Finalised()
    {
        var listener = new TcpListener(IPAddress.Loopback, 0);
        listener.Start();
        try
        {
            OpenAndForget(((IPEndPoint)listener.LocalEndpoint).Port);
            using (Socket peer = listener.AcceptSocket())
            {
                peer.ReceiveTimeout = 100;
                bool ended = false;
                for (int i = 0; i < 50 && !ended; i++)
                {
                    GC.Collect();
                    GC.WaitForPendingFinalizers();
                    try
                    {
                        ended = peer.Receive(new byte[16]) == 0;
                    }
                    catch (SocketException)
                    {
                        // Nothing yet: the receive's time-out.
                    }
                }
                Check(ended, "the peer saw the close of the forgotten connection");
            }
        }
        finally
        {
            listener.Stop();
        }
    }

    [MethodImpl(MethodImplOptions.NoInlining)]
    private static void OpenAndForget(int port)
    {
        Connection.Open("127.0.0.1", port).Send(new byte[] { 1 });
    }

    // A receive that waits is ended by its token: the task is cancelled and the connection closed.
    private static void CancelledReceive()
    {
        using (var connection = Open("SILENT\n"))
        using (var cancel = new CancellationTokenSource())
        {
            Task<byte[]> receive = connection.ReceiveAsync(10, cancel.Token);
            Thread.Sleep(200);
            Check(!receive.IsCompleted, "the receive waits");
            cancel.Cancel();
            Check(Fault(receive, "the cancelled receive") is OperationCanceledException, "cancelled");
            Check(receive.IsCanceled, "the task is cancelled");
            Check(!connection.Connected, "the connection is closed");
            Check(connection.ReceiveAsync(10, cancel.Token).IsCanceled, "a cancelled token cancels at once");
        }
    }

    // Lines through a StreamReader, numbers and strings through BinaryWriter and BinaryReader, and the
    // peer's close as the stream's end.
    private static void Streams()
    {
        using (var connection = Open("ECHO\n"))
        using (Stream stream = connection.GetStream())
        {
            Check(stream.ReadTimeout == 20000 && stream.CanRead && stream.CanWrite && !stream.CanSeek, "the stream's properties");
            var reader = new StreamReader(stream, Encoding.ASCII);
            var writer = new StreamWriter(stream, new UTF8Encoding(false));
            writer.Write("alpha\nbeta\r\ngamma\n");
            writer.Flush();
            foreach (string line in new[] { "alpha", "beta", "gamma" })
                Check(reader.ReadLine() == line, "the line " + line);
            var binary = new BinaryWriter(stream);
            binary.Write(0x12345678);
            binary.Write("binary");
            binary.Flush();
            var numbers = new BinaryReader(stream);
            Check(numbers.ReadInt32() == 0x12345678 && numbers.ReadString() == "binary", "BinaryReader");
            stream.ReadTimeout = 200;
            Check(connection.ReceiveTimeout == 200, "ReadTimeout is the receive time-out");
            var error = Throws<IOException>(() => stream.Read(new byte[4], 0, 4), "a read past the time-out");
            Check(error is VantorilException && ((VantorilException)error).TimedOut, "a time-out: " + error.Message);
        }
        using (var connection = Open("SEND 10 CLOSE\n"))
        using (Stream stream = connection.GetStream())
        {
            var buffer = new byte[64];
            int total = 0, count;
            while ((count = stream.Read(buffer, total, buffer.Length - total)) > 0)
                total += count;
            Check(total == 10, "10 bytes, then the end of the stream");
        }
    }

    // TLS over the connection's stream: the server's certificate is the one the test made (pinned by its
    // thumbprint), and the server sends each line back reversed.
    private static void Tls()
    {
        int port = int.Parse(Environment.GetEnvironmentVariable("VANTORIL_TLS_PORT"));
        string thumbprint = Environment.GetEnvironmentVariable("VANTORIL_TLS_THUMBPRINT");
        using (var connection = Connection.Open("127.0.0.1", port))
        {
            connection.ReceiveTimeout = 20000;
            using (var tls = new SslStream(connection.GetStream(), false,
                                           (sender, certificate, chain, errors) => certificate != null &&
                                               string.Equals(certificate.GetCertHashString(), thumbprint, StringComparison.OrdinalIgnoreCase)))
            {
                tls.AuthenticateAsClient("127.0.0.1");
                byte[] line = Encoding.ASCII.GetBytes("hello over tls\n");
                tls.Write(line, 0, line.Length);
                tls.Flush();
                var reader = new StreamReader(tls, Encoding.ASCII);
                string reply = reader.ReadLine();
                Check(reply == "slt revo olleh", "the reversed line: " + reply);
            }
        }
    }

    // A peer that resets (linger 0): the sends after it fail as a reset, then (Linux) as a broken pipe.
    private static void BrokenPipe()
    {
        var listener = new TcpListener(IPAddress.Loopback, 0);
        listener.Start();
        using (var connection = Connection.Open("127.0.0.1", ((IPEndPoint)listener.LocalEndpoint).Port))
        {
            using (Socket accepted = listener.AcceptSocket())
            {
                accepted.LingerState = new LingerOption(true, 0);
            }
            listener.Stop();
            Thread.Sleep(200);
            var kinds = new List<VantorilErrorKind>();
            for (int i = 0; i < 5 && !kinds.Contains(VantorilErrorKind.BrokenPipe); i++)
            {
                try
                {
                    connection.Send(new byte[100]);
                }
                catch (VantorilException error)
                {
                    kinds.Add(error.Kind);
                    if (error.Kind == VantorilErrorKind.BrokenPipe)
                        Check(error.SocketError == SocketError.Shutdown && error is IOException, "EPIPE: " + error.Message);
                    else
                        Check(error.Kind == VantorilErrorKind.ConnectionReset, "a reset: " + error.Message);
                }
            }
            Check(kinds.Count > 0, "a send after the reset failed");
            Check(Windows || kinds.Contains(VantorilErrorKind.BrokenPipe), "EPIPE after the reset: " + string.Join(",", kinds));
        }
    }

    // Sends over 2 GiB and over 4 GiB from one block of unmanaged memory to the counting peer, which
    // answers with the count and SHA-256 of what arrived. The memory is zero but for a marked byte at each
    // GiB and at the end, so that a piece sent twice or from the wrong place changes the digest; the pages
    // never written cost no memory. VANTORIL_LARGE_SENDS: LENGTH=DIGEST,... (64-bit processes only).
    private static void LargeSends()
    {
        string sends = Environment.GetEnvironmentVariable("VANTORIL_LARGE_SENDS");
        if (string.IsNullOrEmpty(sends))
            throw new Skipped("a 32-bit process, or too little memory");
        foreach (string send in sends.Split(','))
        {
            long length = long.Parse(send.Split('=')[0]);
            string digest = send.Split('=')[1];
            IntPtr memory = System.Runtime.InteropServices.Marshal.AllocHGlobal(new IntPtr(length));
            try
            {
                for (long gib = 0; gib * (1L << 30) < length; gib++)
                    System.Runtime.InteropServices.Marshal.WriteByte(new IntPtr(memory.ToInt64() + gib * (1L << 30)), (byte)(gib + 1));
                System.Runtime.InteropServices.Marshal.WriteByte(new IntPtr(memory.ToInt64() + length - 1), 0xEE);
                using (var connection = Open("SINK " + length + "\n"))
                {
                    connection.Send(memory, length);
                    var reader = new StreamReader(connection.GetStream(), Encoding.ASCII);
                    string answer = reader.ReadLine();
                    Check(answer == length + " " + digest, "every byte of " + length + " arrived: " + answer);
                }
            }
            finally
            {
                System.Runtime.InteropServices.Marshal.FreeHGlobal(memory);
            }
        }
    }

    private static int Cases()
    {
        var cases = new Action[] { EchoOneMiB, OffsetsAndAsync, TimeOut, TimeOutBeforeConnect, PeerClose, Refused,
                                   BadArguments, ClosedConnection, CancelledReceive, Streams, Tls, BrokenPipe,
                                   LargeSends, ErrorKinds, ConnectTimeout, CloseWhilePending, Finalised };
        var names = new[] { "echo 1 MiB", "offsets and async", "time-out", "time-out before connect", "peer close",
                            "refused", "bad arguments", "closed connection", "cancelled receive", "streams", "tls",
                            "broken pipe", "large sends", "error kinds", "connect time-out", "close while pending",
                            "finalised" };
        for (int i = 0; i < cases.Length; i++)
        {
            try
            {
                cases[i]();
                Console.WriteLine("case " + names[i] + ": ok");
            }
            catch (Skipped skipped)
            {
                Console.WriteLine("case " + names[i] + ": skipped (" + skipped.Message + ")");
            }
        }
        return 0;
    }

    private static void Connects(int count)
    {
        for (int i = 0; i < count; i++)
            Connection.Open("127.0.0.1", Port).Dispose();
    }

    // The chosen output for the run's connects; on Windows no other may follow, on Linux any may.
    private static int OutputRun(string mode, string file)
    {
        if (mode == "waiting")
        {
            // The process ends at once all the same: the exit closes the connection under the receive.
            Output.SetOutput(line => File.AppendAllText(file, "[" + line + "]\n"));
            Open("SILENT\n").ReceiveAsync(10);
            Thread.Sleep(200);
            Console.Error.WriteLine("exiting");
            return 0;
        }
        if (mode == "blocked")
        {
            // Once the library is loaded (its load on Windows flushes Console.Out), standard output is filled
            // by a thread that then waits on it for ever: the logger's next line waits too (Linux: the next
            // connect's; Windows: the DLL's last batch, at exit), and so would the exit's drain without its
            // bound.
            Output.SetOutput(line => Console.Out.WriteLine(line));
            Connects(1);
            new Thread(() => Console.Out.Write(new string('x', 1 << 20))) { IsBackground = true }.Start();
            Thread.Sleep(200);
            Connects(1);
            Open("SILENT\n").ReceiveAsync(10);
            Thread.Sleep(200);
            Console.Error.WriteLine("exiting");
            return 0;
        }
        if (mode == "nowhere")
        {
            Output.SetOutputNowhere();
            Connects(OutputConnects);
            return 0;
        }
        var lines = new List<string>();
        bool thrown = false;
        // Throws once, after its line is written: the binding drops that call's fault, the next lines come.
        Action<string> logger = line =>
        {
            lock (lines)
                lines.Add(line);
            File.AppendAllText(file, "[" + line + "]\n");
            if (!thrown)
            {
                thrown = true;
                throw new InvalidOperationException("a logger's fault, once");
            }
        };
        TextWriter writer = mode == "writer" ? new StreamWriter(file, true) : null;
        Action choose = () =>
        {
            if (writer != null)
                Output.SetOutput(writer);
            else
                Output.SetOutput(logger);
        };
        choose();
        // Checked before the library is called: none of them makes the probe print a line.
        BadArguments();
        Connects(1);
        if (!Windows)
        {
            // Linux: each line as it is printed; and the choice may change at any time.
            for (int i = 0; i < 100 && mode == "logger" && lines.Count == 0; i++)
                Thread.Sleep(20);
            Check(mode == "writer" || lines.Count > 0, "the lines reach the logger at once");
            Output.SetOutputNowhere();
            Connects(1);
            Output.SetOutputStandard();
            if (mode == "logger")
                SecondLogger(lines);
            choose();
        }
        else
        {
            var error = Throws<InvalidOperationException>(Output.SetOutputStandard, "a change after the load");
            Check(error.Message.Contains("before the first connection"), "the message says when: " + error.Message);
            Throws<InvalidOperationException>(Output.SetOutputNowhere, "a change after the load");
        }
        Connects(OutputConnects - 1);
        return 0;
    }

    // Linux: a second logger takes the lines of the connects after it is chosen, the first one none of them.
    private static void SecondLogger(List<string> first)
    {
        var second = new List<string>();
        Output.SetOutput(line =>
        {
            lock (second)
                second.Add(line);
        });
        Connects(1);
        Func<List<string>, int> probes = lines =>
        {
            lock (lines)
                return lines.FindAll(line => line.StartsWith("Pinging") || line.StartsWith("socket()")).Count;
        };
        for (int i = 0; i < 100 && probes(second) == 0; i++)
            Thread.Sleep(20);
        Check(probes(second) == 1 && probes(first) == 1,
              "the second logger has the probe's lines (" + probes(second) + " probes), the first none (" +
              probes(first) + " probes)");
    }

    // The probe's verdicts by their kinds: a slow host is the probe's refusal (which reason: Linux only),
    // a host that does not answer passes and TCP's own refusal follows.
    private static void ProbeKinds(string hostCase, string host, int port)
    {
        var error = Throws<VantorilException>(() => Connection.Open(host, port), "a connect to " + host);
        if (hostCase == "slow")
            Check(error.Kind == VantorilErrorKind.ProbeTooSlow && error.SocketErrorCode == (Windows ? 0 : 62),
                  "refused by the probe: " + error.Kind + ", " + error.Message);
        else
            Check(error.Kind == VantorilErrorKind.ConnectionRefused && error.SocketErrorCode == RefusedCode,
                  "the probe passed, TCP refused: " + error.Kind + ", " + error.Message);
        Check(!error.TimedOut, "no time-out");
        Console.WriteLine("probe " + hostCase + ": " + error.Kind);
    }

    // In a network namespace of the runner's own (Linux, the 64-bit DLL): a host that is switched off
    // (nobody answers its echo requests or SYNs), a name from the namespace's hosts file for 127.0.0.1,
    // one that it lacks (its resolver, 127.0.0.1, answers nothing). The system's own connect time-out
    // would take over two minutes here; the bound below is the probe's 5 s, the time-out, and a margin.
    private static readonly TimeSpan SwitchedOffAtMost = TimeSpan.FromSeconds(15);

    private static void ConnectDeadlineAndNames(string switchedOff, string name)
    {
        // Before the question below loads the library (on Windows the choice is fixed then).
        Output.SetOutputNowhere();
        if (!Names)
        {
            Console.WriteLine("deadline: skipped (the library has no QBL_ConnectWithin)");
            return;
        }
        // Given up by its token while the probe waits: the task ends at once as cancelled, and until the
        // library's connect returns (within the probe's 5 s and the 2 s time-out) the connection takes no
        // other connect.
        var abandoned = new Connection();
        var clock = System.Diagnostics.Stopwatch.StartNew();
        using (var giveUp = new CancellationTokenSource(300))
        {
            Task connect = abandoned.ConnectAsync(switchedOff, 7, TimeSpan.FromSeconds(2), giveUp.Token);
            Check(Fault(connect, "a connect given up by its token") is OperationCanceledException && connect.IsCanceled,
                  "the task is cancelled: " + connect.Status);
            Check(clock.Elapsed < TimeSpan.FromSeconds(4), "cancelled before the probe has ended: " + clock.Elapsed);
        }
        Throws<InvalidOperationException>(() => abandoned.Connect(switchedOff, 7, TimeSpan.FromSeconds(1)),
                                          "a connect while the given-up one still runs");
        // The switched-off host within the time-out, by the synchronous and the Task form.
        for (int form = 0; form < 2; form++)
        {
            clock.Restart();
            Exception error = form == 0
                ? Throws<VantorilException>(() => Connection.Open(switchedOff, 7, TimeSpan.FromSeconds(1)), "the switched-off host")
                : Fault(Connection.OpenAsync(switchedOff, 7, TimeSpan.FromSeconds(1)), "the switched-off host, async");
            var timedOut = error as VantorilException;
            Check(timedOut != null && timedOut.Kind == VantorilErrorKind.TimedOut && timedOut.TimedOut &&
                  timedOut.SocketErrorCode == (Windows ? 10060 : 110) && timedOut.SocketError == SocketError.TimedOut,
                  "timed out (WSAETIMEDOUT, ETIMEDOUT): " + error);
            Check(clock.Elapsed < SwitchedOffAtMost, "within the probe, the time-out and a margin: " + clock.Elapsed);
            Console.WriteLine("switched off: " + timedOut.Kind + " after " + clock.ElapsedMilliseconds + " ms");
        }
        var listener = new TcpListener(IPAddress.Loopback, 0);
        listener.Start();
        try
        {
            int port = ((IPEndPoint)listener.LocalEndpoint).Port;
            using (var connection = Connection.Open(name, port, TimeSpan.FromSeconds(5)))
                EchoThrough(connection, listener, "by name");
            // Without a time-out, by the Task form; and the connection given up above, once its connect has
            // returned.
            using (var connection = Connection.OpenAsync(name, port).Result)
                EchoThrough(connection, listener, "by name, async");
            var waited = System.Diagnostics.Stopwatch.StartNew();
            while (true)
            {
                try
                {
                    abandoned.Connect(name, port, TimeSpan.FromSeconds(5));
                    break;
                }
                catch (InvalidOperationException) when (waited.Elapsed < SwitchedOffAtMost)
                {
                    Thread.Sleep(100);
                }
            }
            using (abandoned)
                EchoThrough(abandoned, listener, "after the given-up connect");
        }
        finally
        {
            listener.Stop();
        }
        var missing = Throws<VantorilException>(() => Connection.Open("missing." + name, 7), "a name the hosts file lacks");
        Check(missing.Kind == VantorilErrorKind.ProbeHostNotFound, "not found: " + missing.Message);
    }

    // A message through the connection and back from the peer that the listener accepts for it.
    private static void EchoThrough(Connection connection, TcpListener listener, string message)
    {
        Task<Socket> accepting = listener.AcceptSocketAsync();
        Check(accepting.Wait(10000), message + ": accepted");
        using (Socket peer = accepting.Result)
        {
            connection.ReceiveTimeout = 10000;
            byte[] sent = Encoding.ASCII.GetBytes(message);
            connection.Send(sent);
            var received = new byte[sent.Length];
            for (int at = 0; at < received.Length;)
                at += peer.Receive(received, at, received.Length - at, SocketFlags.None);
            peer.Send(received);
            Check(Encoding.ASCII.GetString(connection.ReceiveExactly(sent.Length)) == message, message + ": echoed");
        }
        Console.WriteLine("connected " + message);
    }

    public static int Main(string[] args)
    {
        // The blocked run's standard output is the full pipe: its verdict goes to standard error.
        TextWriter report = args.Length > 0 && args[0] == "blocked" ? Console.Error : Console.Out;
        try
        {
            if (args.Length == 0)
                Cases();
            else if (args[0] == "probe")
                ProbeKinds(args[1], args[2], int.Parse(args[3]));
            else if (args[0] == "deadline")
                ConnectDeadlineAndNames(args[1], args[2]);
            else
                OutputRun(args[0], args.Length > 1 ? args[1] : null);
        }
        catch (Exception error)
        {
            report.WriteLine("FAILED: " + error);
            return 1;
        }
        report.WriteLine("binding test: ok");
        return 0;
    }
}
