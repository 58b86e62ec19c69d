// The C# binding against a built library (beside this program) and the echo peer (tests/support/peer.py),
// with VANTORIL_PEER_PORT and VANTORIL_CLOSED_PORT set. Prints one line per case and "binding test: ok"
// at the end; a failure ends the program with exit code 1.
using System;
using System.IO;
using System.Text;
using Vantoril;

public static class CsharpTest
{
    private static readonly int Port = int.Parse(Environment.GetEnvironmentVariable("VANTORIL_PEER_PORT"));
    private static readonly int ClosedPort = int.Parse(Environment.GetEnvironmentVariable("VANTORIL_CLOSED_PORT"));
    private static readonly bool Windows = Environment.OSVersion.Platform == PlatformID.Win32NT;
    private static readonly int TimeoutCode = Windows ? 10060 : 11;  // WSAETIMEDOUT, EAGAIN
    private static readonly int RefusedCode = Windows ? 10061 : 111; // WSAECONNREFUSED, ECONNREFUSED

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

    private static Connection Open(string command)
    {
        var connection = Connection.Open("127.0.0.1", Port);
        connection.ReceiveTimeout = 20000;
        connection.Send(Encoding.ASCII.GetBytes(command));
        return connection;
    }

    private static void EchoOneMiB()
    {
        var sent = new byte[1 << 20];
        for (int i = 0; i < sent.Length; i++)
            sent[i] = (byte)(i * 131 + 17);
        using (var connection = Open("ECHO\n"))
        {
            connection.Send(sent);
            byte[] received = connection.ReceiveExactly(sent.Length);
            Check(received.Length == sent.Length, "the echo's length");
            for (int i = 0; i < sent.Length; i++)
                Check(received[i] == sent[i], "echoed byte " + i);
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
                Check(error.TimedOut && error.SocketErrorCode == TimeoutCode, "a time-out: " + error.Message);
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
        Check(!error.TimedOut && error.SocketErrorCode == RefusedCode, "a refusal: " + error.Message);
    }

    private static void ClosedConnection()
    {
        var connection = Connection.Open("127.0.0.1", Port);
        connection.Dispose();
        Check(!connection.Connected, "disposed");
        Throws<InvalidOperationException>(() => connection.Send(new byte[1]), "a send after the close");
        connection.Close();
    }

    public static int Main()
    {
        var cases = new Action[] { EchoOneMiB, TimeOut, TimeOutBeforeConnect, PeerClose, Refused, ClosedConnection };
        var names = new[] { "echo 1 MiB", "time-out", "time-out before connect", "peer close", "refused",
                            "closed connection" };
        try
        {
            for (int i = 0; i < cases.Length; i++)
            {
                cases[i]();
                Console.WriteLine("case " + names[i] + ": ok");
            }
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
