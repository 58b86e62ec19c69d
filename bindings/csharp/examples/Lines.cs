// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

// Lines through the connection's Stream: writes one line and reads one back with a StreamReader; with a
// certificate's SHA-1 thumbprint, through TLS to a server that has that certificate:
// dotnet Lines.dll HOST PORT [THUMBPRINT]
using System;
using System.IO;
using System.Net.Security;
using System.Text;
using Vantoril;

public static class Lines
{
    public static int Main(string[] args)
    {
        using (var connection = Connection.Open(args[0], int.Parse(args[1])))
        {
            connection.ReceiveTimeout = 5000;
            Stream stream = connection.GetStream();
            if (args.Length > 2)
            {
                // The server's own certificate, known beforehand: no certificate authority is asked.
                var tls = new SslStream(stream, false, (sender, certificate, chain, errors) =>
                    certificate != null && certificate.GetCertHashString() == args[2].ToUpperInvariant());
                tls.AuthenticateAsClient(args[0]);
                stream = tls;
            }
            using (var writer = new StreamWriter(stream, new UTF8Encoding(false)))
            using (var reader = new StreamReader(stream, Encoding.UTF8))
            {
                writer.WriteLine("hello, line by line");
                writer.Flush();
                Console.WriteLine("line: " + reader.ReadLine());
            }
        }
        return 0;
    }
}
