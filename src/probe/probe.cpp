// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

#include "probe/probe.h"

#include "frame/output.h"
#include "net/net.h"
#include "probe/echo.h"

namespace {

constexpr DWORD kWaitMs = 5000;
constexpr DWORD kSlowReplyMs = 1000;
constexpr int kDataSizePrinted = 32;

// Without elevation Windows refuses raw sockets; such a host is not judged, as one that does not answer.
constexpr int kRawSocketRefused = WSAEACCES;

constexpr const char* kSocketError = "socket() error:%d\n";
constexpr const char* kHostNotFound = "Host not found: %s\n";
constexpr const char* kPinging = "\nPinging %s with %d bytes of data:\n";
// The probe's last line carries its closing line break, so that the text ends in one write.
constexpr const char* kSelectErrorClosing = "select() error:%d\n\n";
constexpr const char* kRequestTimeOutClosing = "\nRequest time out\n";
constexpr const char* kReply = "\nReply from %s: bytes=%d time=%ldms TTL=%d";
constexpr const char* kReplyClosing = "\nReply from %s: bytes=%d time=%ldms TTL=%d\n";
constexpr const char* kCloseSocketError = "closesocket() error:%d\n";

struct Attempt {
    enum End { Replied, TimedOut, WaitFailed };
    End end;
    DWORD roundTrip;
};

// What is left of the attempt's wait, counted from its start; 0 once the deadline has passed.
DWORD WaitLeftMs(DWORD started)
{
    const DWORD elapsed = net::TickCount() - started;
    return elapsed < kWaitMs ? kWaitMs - elapsed : 0;
}

// The reply line's %ld takes the round trip as a 32-bit long, as Windows has it, on every platform.
long AsPrintedMs(DWORD roundTrip) { return static_cast<int32_t>(roundTrip); }

// A reply in time ends the probe, and so does any reply to its last attempt.
DWORD PrintReply(const sockaddr_in& source, DWORD roundTrip, unsigned char ttl, bool lastAttempt)
{
    const bool closing = roundTrip < kSlowReplyMs || lastAttempt;
    frame::Print(closing ? kReplyClosing : kReply, net::InetNtoa(source.sin_addr), kDataSizePrinted,
        AsPrintedMs(roundTrip), ttl);
    return roundTrip;
}

// Waits out the attempt for the host's whole echo of one of the probe's requests, within a deadline
// fixed at its start: every other datagram (the request looped back, other hosts' and other processes'
// replies, ICMP errors, datagrams cut, padded, damaged or altered) is skipped without a line. A failed
// receive ends the attempt as a fast reply that measured nothing.
Attempt AwaitReply(SOCKET socket, const SentRequests& sent, DWORD started, bool lastAttempt)
{
    for (;;) {
        const DWORD left = WaitLeftMs(started);
        const int ready = left == 0 ? 0 : net::WaitReadable(socket, left);
        if (ready == SOCKET_ERROR) {
            return Attempt{Attempt::WaitFailed, 0};
        }
        if (ready == 0) {
            return Attempt{Attempt::TimedOut, 0};
        }
        sockaddr_in source;
        const EchoReply reply = ReceiveEchoReply(socket, &source, sent);
        // A failed receive measured nothing: round trip and TTL 0, from the zeroed sender.
        if (!reply.received || reply.counts) {
            const DWORD roundTrip = reply.received ? net::TickCount() - reply.echoedTick : 0;
            return Attempt{Attempt::Replied, PrintReply(source, roundTrip, reply.ttl, lastAttempt)};
        }
    }
}

// Runs the attempts and yields the last round trip measured, 0 if none was.
DWORD TimeHost(SOCKET socket, const sockaddr_in& destination)
{
    // Only the requests counted in are ever read.
    SentRequests sent;
    sent.host = destination.sin_addr;
    sent.count = 0;
    DWORD roundTrip = 0;
    for (int slowReplies = 0; slowReplies < kAttemptsAtMost;) {
        SendEchoRequest(socket, &destination, sent);
        const Attempt attempt =
            AwaitReply(socket, sent, net::TickCount(), slowReplies + 1 == kAttemptsAtMost);
        if (attempt.end == Attempt::WaitFailed) {
            frame::Print(kSelectErrorClosing, net::LastError());
            break;
        }
        if (attempt.end == Attempt::TimedOut) {
            frame::Print(kRequestTimeOutClosing);
            break;
        }
        roundTrip = attempt.roundTrip;
        if (roundTrip < kSlowReplyMs) {
            break;
        }
        ++slowReplies;
    }
    return roundTrip;
}

// A refusal leaves its cause as the caller's error code, after the probe's last line and call.
int Refused(net::Refusal why)
{
    net::LeaveRefusal(why);
    return 0;
}

} // namespace

int ProbeHost(const char* host, in_addr* resolved)
{
    const SOCKET socket = net::OpenSocket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (socket == INVALID_SOCKET) {
        const int error = net::LastError();
        frame::Print(kSocketError, error);
        return error == kRawSocketRefused ? 1 : Refused(net::Refusal::ProbeSocket);
    }
    const hostent* entry = net::GetHostByName(host);
    if (entry == nullptr) {
        frame::Print(kHostNotFound, host);
        net::CloseSocket(socket);
        return Refused(net::Refusal::HostNotFound);
    }
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_port = 0;
    destination.sin_addr = *reinterpret_cast<const in_addr*>(entry->h_addr_list[0]);
    *resolved = destination.sin_addr;
    frame::Print(kPinging, net::InetNtoa(destination.sin_addr), kDataSizePrinted);

    const DWORD roundTrip = TimeHost(socket, destination);

    if (net::CloseSocket(socket) == SOCKET_ERROR) {
        frame::Print(kCloseSocketError, net::LastError());
        return Refused(net::Refusal::ProbeSocket);
    }
    return roundTrip <= kSlowReplyMs ? 1 : Refused(net::Refusal::SlowHost);
}
