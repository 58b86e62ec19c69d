// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

// The probe's lines to standard error, then an echo through the Task forms, given up after 10 s:
// dotnet Quiet.dll HOST PORT (any plain echo server will do as the peer).
using System;
using System.Text;
using System.Threading;
using System.Threading.Tasks;
using Vantoril;

public static class Quiet
{
    public static int Main(string[] args)
    {
        // Before the first connection: on Windows the choice is fixed when the library loads.
        Output.SetOutput(line => Console.Error.WriteLine("vantoril: " + line));
        return Run(args[0], int.Parse(args[1])).Result;
    }

    private static async Task<int> Run(string host, int port)
    {
        byte[] message = Encoding.ASCII.GetBytes("hello, asynchronously");
        using (var giveUp = new CancellationTokenSource(TimeSpan.FromSeconds(10)))
        using (Connection connection = await Connection.OpenAsync(host, port, giveUp.Token))
        {
            await connection.SendAsync(message, giveUp.Token);
            byte[] reply = await connection.ReceiveExactlyAsync(message.Length, giveUp.Token);
            Console.WriteLine("echoed: " + Encoding.ASCII.GetString(reply));
        }
        return 0;
    }
}
