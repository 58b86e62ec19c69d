// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

// Sends a message to an echo peer and reads it back: dotnet Echo.dll HOST PORT
// Any plain echo server will do as the peer.
using System;
using System.Text;

public static class Echo
{
    public static int Main(string[] args)
    {
        byte[] message = Encoding.ASCII.GetBytes("hello from C#");
        try
        {
            using (var connection = Vantoril.Connection.Open(args[0], int.Parse(args[1])))
            {
                connection.ReceiveTimeout = 5000;
                connection.Send(message);
                byte[] reply = connection.ReceiveExactly(message.Length);
                Console.WriteLine("echoed: " + Encoding.ASCII.GetString(reply));
            }
            return 0;
        }
        catch (Vantoril.VantorilException error)
        {
            Console.Error.WriteLine("vantoril: " + error.Message);
            return 1;
        }
    }
}
