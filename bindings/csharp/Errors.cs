// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

// The binding's errors: what a failed call reports, by kind, from the platform's socket error code
// (WSAGetLastError on Windows, errno on Linux). The kinds are those of bindings/error-kinds.json, the table
// that every binding shares (the binding test checks this one against it): a code's closed kind is an
// ObjectDisposedException here, its peer-closed kind an EndOfStreamException, every other kind a
// VantorilException of that Kind.
using System;
using System.IO;
using System.Net.Sockets;

namespace Vantoril
{
    /// <summary>What made a call of the library fail.</summary>
    public enum VantorilErrorKind
    {
        /// <summary>A code without a kind of its own here: see <see cref="VantorilException.SocketErrorCode"/>.</summary>
        Other,
        /// <summary>
        /// The probe refused the host: its last measured round trip was over 1000 ms (Linux: ETIME; Windows:
        /// no socket error code, the DLL's only refusal that leaves none).
        /// </summary>
        ProbeTooSlow,
        /// <summary>The probe could not resolve the host name (Linux: ENXIO; Windows: WSAHOST_NOT_FOUND and the resolver's 11002-11004).</summary>
        ProbeHostNotFound,
        /// <summary>The probe's own ICMP socket could not be opened or closed (Linux: EPROTO).</summary>
        ProbeSocketFailed,
        /// <summary>No longer reported: the probe's refusal on Windows is <see cref="VantorilErrorKind.ProbeTooSlow"/>, as on Linux.</summary>
        [Obsolete("a refusal by the probe on Windows is ProbeTooSlow, as on Linux")]
        ProbeRefused,
        /// <summary>Nothing listens on the port (ECONNREFUSED, WSAECONNREFUSED), on a connect or a later call.</summary>
        ConnectionRefused,
        /// <summary>The peer reset the connection (ECONNRESET, WSAECONNRESET).</summary>
        ConnectionReset,
        /// <summary>No route to the host (EHOSTUNREACH, WSAEHOSTUNREACH).</summary>
        HostUnreachable,
        /// <summary>The network is unreachable or down (ENETUNREACH, ENETDOWN, WSAENETUNREACH, WSAENETDOWN).</summary>
        NetworkUnreachable,
        /// <summary>
        /// A receive waited longer than the receive time-out (EAGAIN, WSAETIMEDOUT), or TCP's connect timed out
        /// or TCP gave up on the peer (ETIMEDOUT, WSAETIMEDOUT).
        /// </summary>
        TimedOut,
        /// <summary>
        /// The connection can no longer send: a reset seen by an earlier call, or a side shut down (EPIPE,
        /// ESHUTDOWN, WSAESHUTDOWN).
        /// </summary>
        BrokenPipe,
        /// <summary>The local stack gave the connection up (ECONNABORTED, WSAECONNABORTED).</summary>
        ConnectionAborted,
    }

    /// <summary>
    /// A call of the library failed. Its <see cref="Kind"/> says what happened; where the code is one of the
    /// platform's socket errors, <see cref="SocketError"/> names it as .NET does and the
    /// <see cref="Exception.InnerException"/> is the matching <see cref="SocketException"/>.
    /// </summary>
    public class VantorilException : IOException
    {
        public VantorilException(string message, int socketErrorCode, bool timedOut)
            : this(message, socketErrorCode, timedOut ? VantorilErrorKind.TimedOut : VantorilErrorKind.Other,
                   SocketError.SocketError)
        {
        }

        /// <summary>An error of the given kind, with the platform's code and .NET's name for it.</summary>
        public VantorilException(string message, int socketErrorCode, VantorilErrorKind kind, SocketError socketError)
            : base(message + " (" + Describe(kind, socketErrorCode) + ")",
                   socketError == SocketError.SocketError ? null : new SocketException((int)socketError))
        {
            SocketErrorCode = socketErrorCode;
            Kind = kind;
            SocketError = socketError;
        }

        /// <summary>The platform's socket error code: WSAGetLastError on Windows, errno on Linux.</summary>
        public int SocketErrorCode { get; private set; }

        /// <summary>What made the call fail.</summary>
        public VantorilErrorKind Kind { get; private set; }

        /// <summary>
        /// .NET's name for the code (EPIPE is <see cref="System.Net.Sockets.SocketError.Shutdown"/>, as .NET's
        /// own sockets name it); <see cref="System.Net.Sockets.SocketError.SocketError"/> for a refusal by the
        /// probe or a code .NET has no name for.
        /// </summary>
        public SocketError SocketError { get; private set; }

        /// <summary>True when a receive waited longer than the connection's time-out, or TCP's connect timed out.</summary>
        public bool TimedOut
        {
            get { return Kind == VantorilErrorKind.TimedOut; }
        }

        private static string Describe(VantorilErrorKind kind, int code)
        {
            if (kind == VantorilErrorKind.ProbeTooSlow)
                return "refused by the probe: the host answers too slowly" + (code == 0 ? "" : ", socket error " + code);
            return "socket error " + code;
        }
    }

    /// <summary>The platform's codes and the kinds they stand for, per call, as bindings/error-kinds.json lists them.</summary>
    internal static class ErrorCodes
    {
        /// <summary>The table's ops: connect is QBL_Connect; send QBL_Send and QBL_SetTimeout; recv the receives.</summary>
        internal enum Call
        {
            Connect,
            Send,
            Recv,
        }

        // Linux's errno values (the same on x86-64, arm64 and armhf).
        private const int ENxio = 6, EBadf = 9, EAgain = 11, EInval = 22, EPipe = 32, ETime = 62, EProto = 71,
                          ENotSock = 88, EAddrNotAvail = 99, ENetDown = 100, ENetUnreach = 101, EConnAborted = 103,
                          EConnReset = 104, ENotConn = 107, EShutdown = 108, ETimedOut = 110, EConnRefused = 111,
                          EHostUnreach = 113;

        // Winsock's, where .NET's SocketError has no member of the same number.
        private const int WsaEBadf = 10009, WsaHostNotFound = 11001, WsaNoData = 11004;

        /// <summary>The failure of a call of the process's platform.</summary>
        internal static Exception Failure(string what, int code, Call call)
        {
            return Failure(Native.Windows, what, code, call);
        }

        /// <summary>The failure of a call with a platform's code: the binding test checks every platform's.</summary>
        internal static Exception Failure(bool windows, string what, int code, Call call)
        {
            if (call != Call.Connect && (windows ? IsClosedOnWindows(code) : code == EBadf || code == ENotSock))
                return ConnectionHandle.ClosedError();
            if (call == Call.Recv && code == 0)
                return new EndOfStreamException(what + ": the peer closed the connection first");
            return windows ? OnWindows(what, code, call) : OnLinux(what, code, call);
        }

        // A blocking call ended by the socket's close (WSAEINTR), or a handle that is no socket any more.
        private static bool IsClosedOnWindows(int code)
        {
            return code == (int)SocketError.Interrupted || code == WsaEBadf || code == (int)SocketError.NotSocket;
        }

        private static VantorilException OnWindows(string what, int code, Call call)
        {
            var error = Enum.IsDefined(typeof(SocketError), code) && code != 0 ? (SocketError)code : SocketError.SocketError;
            VantorilErrorKind kind;
            if (call == Call.Connect && code == 0)
                kind = VantorilErrorKind.ProbeTooSlow;
            else if (call == Call.Connect && code >= WsaHostNotFound && code <= WsaNoData)
                kind = VantorilErrorKind.ProbeHostNotFound;
            else if (call != Call.Connect && error == SocketError.Shutdown)
                kind = VantorilErrorKind.BrokenPipe;
            else
                kind = TcpKind(error);
            return new VantorilException(what, code, kind, error);
        }

        private static VantorilException OnLinux(string what, int code, Call call)
        {
            if (call == Call.Connect && code == ETime)
                return new VantorilException(what, code, VantorilErrorKind.ProbeTooSlow, SocketError.SocketError);
            if (call == Call.Connect && code == ENxio)
                return new VantorilException(what, code, VantorilErrorKind.ProbeHostNotFound, SocketError.HostNotFound);
            if (call == Call.Connect && code == EProto)
                return new VantorilException(what, code, VantorilErrorKind.ProbeSocketFailed, SocketError.SocketError);
            // EAGAIN is the receive time-out's code; after any other call it is no time-out at all.
            if (call == Call.Recv && code == EAgain)
                return new VantorilException(what, code, VantorilErrorKind.TimedOut, SocketError.TimedOut);
            // .NET's own sockets name EPIPE Shutdown too.
            if (call != Call.Connect && (code == EPipe || code == EShutdown))
                return new VantorilException(what, code, VantorilErrorKind.BrokenPipe, SocketError.Shutdown);
            SocketError error = LinuxSocketError(code);
            return new VantorilException(what, code, TcpKind(error), error);
        }

        /// <summary>The kinds that TCP's codes have on every call.</summary>
        private static VantorilErrorKind TcpKind(SocketError error)
        {
            switch (error)
            {
                case SocketError.ConnectionRefused: return VantorilErrorKind.ConnectionRefused;
                case SocketError.ConnectionReset: return VantorilErrorKind.ConnectionReset;
                case SocketError.ConnectionAborted: return VantorilErrorKind.ConnectionAborted;
                case SocketError.HostUnreachable: return VantorilErrorKind.HostUnreachable;
                case SocketError.NetworkUnreachable: return VantorilErrorKind.NetworkUnreachable;
                case SocketError.NetworkDown: return VantorilErrorKind.NetworkUnreachable;
                case SocketError.TimedOut: return VantorilErrorKind.TimedOut;
                default: return VantorilErrorKind.Other;
            }
        }

        /// <summary>.NET's name for an errno, as .NET's own sockets give it on Linux.</summary>
        private static SocketError LinuxSocketError(int code)
        {
            switch (code)
            {
                case EConnRefused: return SocketError.ConnectionRefused;
                case EConnReset: return SocketError.ConnectionReset;
                case EConnAborted: return SocketError.ConnectionAborted;
                case EHostUnreach: return SocketError.HostUnreachable;
                case ENetUnreach: return SocketError.NetworkUnreachable;
                case ENetDown: return SocketError.NetworkDown;
                case ETimedOut: return SocketError.TimedOut;
                case ENotConn: return SocketError.NotConnected;
                case EInval: return SocketError.InvalidArgument;
                case EAddrNotAvail: return SocketError.AddressNotAvailable;
                default: return SocketError.SocketError;
            }
        }
    }
}
