// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

// A receive that waits while the connection is closed, one given up by its token, and one still waiting
// as the program ends: dotnet Closing.dll HOST PORT (a plain echo server: it sends nothing unasked).
using System;
using System.Threading;
using System.Threading.Tasks;
using Vantoril;

public static class Closing
{
    public static int Main(string[] args)
    {
        string host = args[0];
        int port = int.Parse(args[1]);
        Output.SetOutputNowhere();

        // The end of the using block closes the connection under the waiting receive: the receive fails at
        // once with ObjectDisposedException, as a Socket's would.
        Task<byte[]> waiting;
        using (var connection = Connection.Open(host, port))
        {
            waiting = connection.ReceiveAsync(100);
            Thread.Sleep(100);
        }
        try
        {
            waiting.Wait();
        }
        catch (AggregateException error) when (error.InnerException is ObjectDisposedException)
        {
            Console.WriteLine("closed under the receive: " + error.InnerException.GetType().Name);
        }

        // A token that gives up after 200 ms: the task is cancelled, and the connection closed with it.
        using (var connection = Connection.Open(host, port))
        using (var giveUp = new CancellationTokenSource(TimeSpan.FromMilliseconds(200)))
        {
            try
            {
                connection.ReceiveAsync(100, giveUp.Token).Wait();
            }
            catch (AggregateException error) when (error.InnerException is OperationCanceledException)
            {
                Console.WriteLine("given up; still connected: " + connection.Connected);
            }
        }

        // Still waiting as Main returns: the exit closes the connection, and the process ends at once.
        Connection.Open(host, port).ReceiveAsync(100);
        return 0;
    }
}
