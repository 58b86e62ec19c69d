// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

// A connect that gives up 2 s after the probe, to a host by its address or its name (Linux, 64-bit
// Windows): dotnet Deadline.dll HOST PORT (any plain echo server will do as the peer).
using System;
using System.Text;
using Vantoril;

public static class Deadline
{
    public static int Main(string[] args)
    {
        string host = args[0];
        int port = int.Parse(args[1]);
        Output.SetOutputNowhere();
        try
        {
            using (var connection = Connection.Open(host, port, TimeSpan.FromSeconds(2)))
            {
                connection.ReceiveTimeout = 5000;
                byte[] message = Encoding.ASCII.GetBytes("hello, " + host);
                connection.Send(message);
                Console.WriteLine("echoed: " + Encoding.ASCII.GetString(connection.ReceiveExactly(message.Length)));
            }
        }
        catch (VantorilException error) when (error.Kind == VantorilErrorKind.TimedOut)
        {
            // Switched off: no echo reply in the probe's 5 s, then no answer to the connect in 2 s.
            Console.WriteLine("no answer from " + host + ": " + error.Message);
            return 1;
        }
        return 0;
    }
}
