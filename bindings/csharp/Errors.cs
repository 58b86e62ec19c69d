// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

// The binding's errors: what a failed call reports, by kind, from the platform's socket error code
// (WSAGetLastError on Windows, errno on Linux).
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
        /// <summary>The probe refused the host: its last measured round trip was over 1000 ms (Linux: ETIME).</summary>
        ProbeTooSlow,
        /// <summary>The probe could not resolve the host name (Linux: ENXIO).</summary>
        ProbeHostNotFound,
        /// <summary>The probe's own ICMP socket could not be opened or closed (Linux: EPROTO).</summary>
        ProbeSocketFailed,
        /// <summary>Windows: the probe refused the host; the DLL does not say why (no socket error code).</summary>
        ProbeRefused,
        /// <summary>TCP: nothing listens on the port (ECONNREFUSED, WSAECONNREFUSED).</summary>
        ConnectionRefused,
        /// <summary>The peer reset the connection (ECONNRESET, WSAECONNRESET).</summary>
        ConnectionReset,
        /// <summary>TCP: no route to the host (EHOSTUNREACH, WSAEHOSTUNREACH).</summary>
        HostUnreachable,
        /// <summary>TCP: the network is unreachable (ENETUNREACH, WSAENETUNREACH).</summary>
        NetworkUnreachable,
        /// <summary>
        /// A receive waited longer than the receive time-out (EAGAIN, WSAETIMEDOUT), or TCP's connect timed out
        /// (ETIMEDOUT, WSAETIMEDOUT).
        /// </summary>
        TimedOut,
        /// <summary>A send on a connection whose sending side is gone, after a reset (EPIPE, WSAESHUTDOWN).</summary>
        BrokenPipe,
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
            return kind == VantorilErrorKind.ProbeRefused ? "refused by the probe" : "socket error " + code;
        }
    }

    /// <summary>The platform's codes and the kinds they stand for.</summary>
    internal static class ErrorCodes
    {
        // Linux's errno values (the same on x86-64, arm64 and armhf).
        private const int EPipe = 32, EAgain = 11, ENxio = 6, ETime = 62, EProto = 71, EConnRefused = 111,
                          EConnReset = 104, EHostUnreach = 113, ENetUnreach = 101, ETimedOut = 110,
                          EConnAborted = 103, ENotConn = 107, EInval = 22, EAddrNotAvail = 99;

        /// <summary>The failure of a connect: the probe's refusals apart from TCP's own codes.</summary>
        internal static VantorilException Connect(string what, int code)
        {
            if (Native.Windows)
                return code == 0 ? new VantorilException(what, 0, VantorilErrorKind.ProbeRefused, SocketError.SocketError)
                                 : Windows(what, code, false);
            switch (code)
            {
                case ETime:
                    return new VantorilException(what, code, VantorilErrorKind.ProbeTooSlow, SocketError.SocketError);
                case ENxio:
                    return new VantorilException(what, code, VantorilErrorKind.ProbeHostNotFound, SocketError.HostNotFound);
                case EProto:
                    return new VantorilException(what, code, VantorilErrorKind.ProbeSocketFailed, SocketError.SocketError);
                default:
                    return Linux(what, code, false);
            }
        }

        /// <summary>The failure of a transfer: on a receive, a time-out is the receive time-out's.</summary>
        internal static VantorilException Transfer(string what, int code, bool receive)
        {
            return Native.Windows ? Windows(what, code, receive) : Linux(what, code, receive);
        }

        private static VantorilException Windows(string what, int code, bool receive)
        {
            var error = Enum.IsDefined(typeof(SocketError), code) && code != 0 ? (SocketError)code : SocketError.SocketError;
            return new VantorilException(what, code, WindowsKind(error), error);
        }

        private static VantorilErrorKind WindowsKind(SocketError error)
        {
            switch (error)
            {
                case SocketError.ConnectionRefused: return VantorilErrorKind.ConnectionRefused;
                case SocketError.ConnectionReset: return VantorilErrorKind.ConnectionReset;
                case SocketError.HostUnreachable: return VantorilErrorKind.HostUnreachable;
                case SocketError.NetworkUnreachable: return VantorilErrorKind.NetworkUnreachable;
                case SocketError.TimedOut: return VantorilErrorKind.TimedOut;
                case SocketError.Shutdown: return VantorilErrorKind.BrokenPipe;
                default: return VantorilErrorKind.Other;
            }
        }

        private static VantorilException Linux(string what, int code, bool receive)
        {
            // EAGAIN is the receive time-out's code; after any other call it is no time-out at all.
            if (code == EAgain && receive)
                return new VantorilException(what, code, VantorilErrorKind.TimedOut, SocketError.TimedOut);
            VantorilErrorKind kind;
            SocketError error;
            switch (code)
            {
                case EConnRefused: kind = VantorilErrorKind.ConnectionRefused; error = SocketError.ConnectionRefused; break;
                case EConnReset: kind = VantorilErrorKind.ConnectionReset; error = SocketError.ConnectionReset; break;
                case EHostUnreach: kind = VantorilErrorKind.HostUnreachable; error = SocketError.HostUnreachable; break;
                case ENetUnreach: kind = VantorilErrorKind.NetworkUnreachable; error = SocketError.NetworkUnreachable; break;
                case ETimedOut: kind = VantorilErrorKind.TimedOut; error = SocketError.TimedOut; break;
                case EPipe: kind = VantorilErrorKind.BrokenPipe; error = SocketError.Shutdown; break;
                case EConnAborted: kind = VantorilErrorKind.Other; error = SocketError.ConnectionAborted; break;
                case ENotConn: kind = VantorilErrorKind.Other; error = SocketError.NotConnected; break;
                case EInval: kind = VantorilErrorKind.Other; error = SocketError.InvalidArgument; break;
                case EAddrNotAvail: kind = VantorilErrorKind.Other; error = SocketError.AddressNotAvailable; break;
                default: kind = VantorilErrorKind.Other; error = SocketError.SocketError; break;
            }
            return new VantorilException(what, code, kind, error);
        }
    }
}
