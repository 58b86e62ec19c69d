// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

// The NuGet package's binding in a console application that restored it: a 1 MiB echo through a plain
// echo peer, a line through the Task forms and the connection's Stream, a refused connect (by its kind)
// and a time-out, and which native library the host loaded.
// usage: dotnet hello.dll PORT CLOSED_PORT; prints "nuget test: ok" at the end, exits 1 on a failure.
using System;
using System.Diagnostics;
using System.IO;
using System.Net.Sockets;
using System.Text;
using Vantoril;

public static class NugetTest
{
    private const int Refused = 10061;  // WSAECONNREFUSED
    private const int TimedOut = 10060; // WSAETIMEDOUT

    private static void Check(bool condition, string what)
    {
        if (!condition)
            throw new Exception("check failed: " + what);
    }

    private static void EchoOneMiB(int port)
    {
        var sent = new byte[1 << 20];
        for (int i = 0; i < sent.Length; i++)
            sent[i] = (byte)(i * 131 + 17);
        using (var connection = Connection.Open("127.0.0.1", port))
        {
            connection.ReceiveTimeout = 20000;
            connection.Send(sent);
            byte[] received = connection.ReceiveExactly(sent.Length);
            for (int i = 0; i < sent.Length; i++)
                Check(received[i] == sent[i], "echoed byte " + i);
        }
    }

    private static void LineThroughStream(int port)
    {
        using (Connection connection = Connection.OpenAsync("127.0.0.1", port).Result)
        using (Stream stream = connection.GetStream())
        {
            stream.ReadTimeout = 20000;
            connection.SendAsync(Encoding.ASCII.GetBytes("one line\n")).Wait();
            Check(new StreamReader(stream, Encoding.ASCII).ReadLine() == "one line", "the line back");
        }
    }

    private static void RefusedConnect(int closedPort)
    {
        try
        {
            Connection.Open("127.0.0.1", closedPort).Dispose();
        }
        catch (VantorilException error)
        {
            Check(!error.TimedOut && error.SocketErrorCode == Refused && error.Kind == VantorilErrorKind.ConnectionRefused &&
                  error.SocketError == SocketError.ConnectionRefused, "a refusal: " + error.Message);
            return;
        }
        throw new Exception("a connect to a closed port succeeded");
    }

    private static void TimeOut(int port)
    {
        using (var connection = Connection.Open("127.0.0.1", port))
        {
            connection.ReceiveTimeout = 200;
            try
            {
                connection.Receive(10);
            }
            catch (VantorilException error)
            {
                Check(error.TimedOut && error.SocketErrorCode == TimedOut, "a time-out: " + error.Message);
                return;
            }
            throw new Exception("a receive from a silent peer returned");
        }
    }

    // The native library the process loaded, by its path: the host chose it, nothing was copied.
    private static void PrintNative()
    {
        foreach (ProcessModule module in Process.GetCurrentProcess().Modules)
        {
            if (string.Equals(module.ModuleName, "Vantoril.dll", StringComparison.OrdinalIgnoreCase))
                Console.WriteLine("native: " + module.FileName);
        }
    }

    public static int Main(string[] args)
    {
        int port = int.Parse(args[0]);
        int closedPort = int.Parse(args[1]);
        Console.WriteLine("process: " + (IntPtr.Size * 8) + "-bit");
        try
        {
            EchoOneMiB(port);
            Console.WriteLine("case echo 1 MiB: ok");
            LineThroughStream(port);
            Console.WriteLine("case line through the stream: ok");
            RefusedConnect(closedPort);
            Console.WriteLine("case refused: ok");
            TimeOut(port);
            Console.WriteLine("case time-out: ok");
            PrintNative();
        }
        catch (Exception error)
        {
            Console.WriteLine("FAILED: " + error);
            return 1;
        }
        Console.WriteLine("nuget test: ok");
        return 0;
    }
}
