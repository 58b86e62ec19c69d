// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

// The connection as a System.IO.Stream, for the framework's readers and wrappers (StreamReader,
// BinaryReader, SslStream). Nothing is buffered here: each Read is one receive, each Write sends every byte.
using System;
using System.IO;
using System.Threading;
using System.Threading.Tasks;

namespace Vantoril
{
    internal sealed class ConnectionStream : Stream
    {
        private readonly Connection connection;

        internal ConnectionStream(Connection connection)
        {
            this.connection = connection;
        }

        public override bool CanRead
        {
            get { return connection.Connected; }
        }

        public override bool CanWrite
        {
            get { return connection.Connected; }
        }

        public override bool CanSeek
        {
            get { return false; }
        }

        public override bool CanTimeout
        {
            get { return true; }
        }

        // Stream's convention: Timeout.Infinite for none, where the connection says 0.
        public override int ReadTimeout
        {
            get { return connection.ReceiveTimeout == 0 ? Timeout.Infinite : connection.ReceiveTimeout; }
            set
            {
                if (value <= 0 && value != Timeout.Infinite)
                    throw new ArgumentOutOfRangeException("value", "a time-out is Timeout.Infinite or more than 0 ms");
                connection.ReceiveTimeout = value == Timeout.Infinite ? 0 : value;
            }
        }

        // Sends are never bounded by the library.
        public override int WriteTimeout
        {
            get { return Timeout.Infinite; }
            set
            {
                if (value != Timeout.Infinite)
                    throw new NotSupportedException("sends have no time-out");
            }
        }

        public override int Read(byte[] buffer, int offset, int count)
        {
            Connection.CheckRange(buffer, offset, count);
            return count == 0 ? 0 : connection.ReceiveInto(buffer, offset, count);
        }

        public override void Write(byte[] buffer, int offset, int count)
        {
            connection.Send(buffer, offset, count);
        }

        // Apart from Stream's own, which would run a read and a write one after the other, never at once.
        public override Task<int> ReadAsync(byte[] buffer, int offset, int count, CancellationToken cancellationToken)
        {
            Connection.CheckRange(buffer, offset, count);
            return count == 0 ? Task.FromResult(0) : connection.ReceiveAsync(buffer, offset, count, cancellationToken);
        }

        public override Task WriteAsync(byte[] buffer, int offset, int count, CancellationToken cancellationToken)
        {
            return connection.SendAsync(buffer, offset, count, cancellationToken);
        }

        public override void Flush()
        {
        }

        public override Task FlushAsync(CancellationToken cancellationToken)
        {
            return cancellationToken.IsCancellationRequested ? Task.FromCanceled(cancellationToken) : Task.CompletedTask;
        }

        public override long Length
        {
            get { throw new NotSupportedException("a connection has no length"); }
        }

        public override long Position
        {
            get { throw new NotSupportedException("a connection has no position"); }
            set { throw new NotSupportedException("a connection has no position"); }
        }

        public override long Seek(long offset, SeekOrigin origin)
        {
            throw new NotSupportedException("a connection cannot seek");
        }

        public override void SetLength(long value)
        {
            throw new NotSupportedException("a connection has no length");
        }

        protected override void Dispose(bool disposing)
        {
            try
            {
                if (disposing)
                    connection.Close();
            }
            finally
            {
                base.Dispose(disposing);
            }
        }
    }
}
