// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

// The C# binding against a built library (beside this program) and the echo peer (tests/support/peer.py),
// with VANTORIL_PEER_PORT and VANTORIL_CLOSED_PORT set (and VANTORIL_TLS_PORT, VANTORIL_TLS_THUMBPRINT for a
// local TLS server that sends each line back reversed). Prints one line per case and "binding test: ok" at
// the end; a failure ends the program with exit code 1.
//
// usage: test.dll                 the cases, the library's text on standard output (the default)
//        test.dll nowhere         connects with the text sent nowhere
//        test.dll logger FILE     connects with each line to a logger that writes "[line]" to FILE
//        test.dll writer FILE     the same through a TextWriter
//        test.dll waiting FILE    a logger, and a receive still waiting as the program ends
//        test.dll probe slow|unanswered HOST PORT
//                                 a connect to a host that answers the probe slowly (refused by the probe)
//                                 or not at all (the probe passes; nothing listens on PORT)
using System;
using System.Collections.Generic;
using System.IO;
using System.Net;
using System.Net.Security;
using System.Net.Sockets;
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

    // The exception a task ended with, waited for at most 30 s so that a fault fails and never hangs.
    private static Exception Fault(Task task, string what)
    {
        try
        {
            Check(task.Wait(30000), what + " ended");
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
    }

    // The platform's codes and their kinds, from the binding's own table (compiled into this program):
    // the probe's refusals apart from TCP's codes, and no code taken for a time-out but a receive's.
    private static void ErrorKinds()
    {
        var connects = Windows
            ? new object[,] { { 0, VantorilErrorKind.ProbeRefused, SocketError.SocketError },
                              { 10061, VantorilErrorKind.ConnectionRefused, SocketError.ConnectionRefused },
                              { 10060, VantorilErrorKind.TimedOut, SocketError.TimedOut },
                              { 10065, VantorilErrorKind.HostUnreachable, SocketError.HostUnreachable },
                              { 10051, VantorilErrorKind.NetworkUnreachable, SocketError.NetworkUnreachable },
                              { 11001, VantorilErrorKind.Other, SocketError.HostNotFound } }
            : new object[,] { { 62, VantorilErrorKind.ProbeTooSlow, SocketError.SocketError },
                              { 6, VantorilErrorKind.ProbeHostNotFound, SocketError.HostNotFound },
                              { 71, VantorilErrorKind.ProbeSocketFailed, SocketError.SocketError },
                              { 111, VantorilErrorKind.ConnectionRefused, SocketError.ConnectionRefused },
                              { 110, VantorilErrorKind.TimedOut, SocketError.TimedOut },
                              { 113, VantorilErrorKind.HostUnreachable, SocketError.HostUnreachable },
                              { 101, VantorilErrorKind.NetworkUnreachable, SocketError.NetworkUnreachable },
                              { 11, VantorilErrorKind.Other, SocketError.SocketError },
                              { 0, VantorilErrorKind.Other, SocketError.SocketError } };
        for (int i = 0; i < connects.GetLength(0); i++)
        {
            VantorilException error = ErrorCodes.Connect("connect", (int)connects[i, 0]);
            Check(error.Kind == (VantorilErrorKind)connects[i, 1] && error.SocketError == (SocketError)connects[i, 2] &&
                  error.TimedOut == (error.Kind == VantorilErrorKind.TimedOut), "connect code " + connects[i, 0] + ": " + error.Kind);
        }
        var transfers = Windows
            ? new object[,] { { 10060, true, VantorilErrorKind.TimedOut, SocketError.TimedOut },
                              { 10054, false, VantorilErrorKind.ConnectionReset, SocketError.ConnectionReset },
                              { 10058, false, VantorilErrorKind.BrokenPipe, SocketError.Shutdown } }
            : new object[,] { { 11, true, VantorilErrorKind.TimedOut, SocketError.TimedOut },
                              { 11, false, VantorilErrorKind.Other, SocketError.SocketError },
                              { 104, false, VantorilErrorKind.ConnectionReset, SocketError.ConnectionReset },
                              { 32, false, VantorilErrorKind.BrokenPipe, SocketError.Shutdown } };
        for (int i = 0; i < transfers.GetLength(0); i++)
        {
            VantorilException error = ErrorCodes.Transfer("transfer", (int)transfers[i, 0], (bool)transfers[i, 1]);
            Check(error.Kind == (VantorilErrorKind)transfers[i, 2] && error.SocketError == (SocketError)transfers[i, 3],
                  "transfer code " + transfers[i, 0] + ": " + error.Kind);
        }
    }

    private static void BadArguments()
    {
        foreach (int port in new[] { -1, 65536, 72636, -58436 })
            Throws<ArgumentOutOfRangeException>(() => Connection.Open("127.0.0.1", port), "port " + port);
        foreach (string host in new[] { "localhost", "", "127.0.0.256", "127.1", "1.2.3.4.5", "010.0.0.1", "0x7f000001",
                                        " 127.0.0.1", "127.0.0.1 ", "1..2.3" })
            Throws<ArgumentException>(() => Connection.Open(host, Port), "host \"" + host + "\"");
        Throws<ArgumentNullException>(() => Connection.Open(null, Port), "no host");
        Throws<ArgumentOutOfRangeException>(() => new Connection().ConnectAsync("127.0.0.1", 65536), "an async connect's port");
    }

    private static void ClosedConnection()
    {
        var connection = Connection.Open("127.0.0.1", Port);
        connection.Dispose();
        Check(!connection.Connected, "disposed");
        Throws<InvalidOperationException>(() => connection.Send(new byte[1]), "a send after the close");
        connection.Close();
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
                                   LargeSends, ErrorKinds };
        var names = new[] { "echo 1 MiB", "offsets and async", "time-out", "time-out before connect", "peer close",
                            "refused", "bad arguments", "closed connection", "cancelled receive", "streams", "tls",
                            "broken pipe", "large sends", "error kinds" };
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
            // The process ends at once all the same: the DLL stays loaded under the receive (Windows).
            Output.SetOutput(line => File.AppendAllText(file, "[" + line + "]\n"));
            Open("SILENT\n").ReceiveAsync(10);
            Thread.Sleep(200);
            return 0;
        }
        if (mode == "nowhere")
        {
            Output.SetOutputNowhere();
            Connects(OutputConnects);
            return 0;
        }
        var lines = new List<string>();
        Action<string> logger = line =>
        {
            lock (lines)
                lines.Add(line);
            File.AppendAllText(file, "[" + line + "]\n");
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

    // The probe's verdicts by their kinds: a slow host is the probe's refusal (which reason: Linux only),
    // a host that does not answer passes and TCP's own refusal follows.
    private static void ProbeKinds(string hostCase, string host, int port)
    {
        var error = Throws<VantorilException>(() => Connection.Open(host, port), "a connect to " + host);
        if (hostCase == "slow")
            Check(Windows ? error.Kind == VantorilErrorKind.ProbeRefused && error.SocketErrorCode == 0
                          : error.Kind == VantorilErrorKind.ProbeTooSlow && error.SocketErrorCode == 62,
                  "refused by the probe: " + error.Kind + ", " + error.Message);
        else
            Check(error.Kind == VantorilErrorKind.ConnectionRefused && error.SocketErrorCode == RefusedCode,
                  "the probe passed, TCP refused: " + error.Kind + ", " + error.Message);
        Check(!error.TimedOut, "no time-out");
        Console.WriteLine("probe " + hostCase + ": " + error.Kind);
    }

    public static int Main(string[] args)
    {
        try
        {
            if (args.Length == 0)
                Cases();
            else if (args[0] == "probe")
                ProbeKinds(args[1], args[2], int.Parse(args[3]));
            else
                OutputRun(args[0], args.Length > 1 ? args[1] : null);
        }
        catch (Exception error)
        {
            Console.WriteLine("FAILED: " + error);
            return 1;
        }
        Console.WriteLine("binding test: ok");
        return 0;
    }
}
