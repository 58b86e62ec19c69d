#include "probe/probe.h"

#include "frame/output.h"
#include "net/net.h"
#include "probe/echo.h"

namespace {

constexpr int kAttemptsAtMost = 3;
constexpr long kWaitSeconds = 5;
constexpr DWORD kSlowReplyMs = 1000;
constexpr int kDataSizePrinted = 32;

// Without elevation Windows refuses raw sockets; such a host is not judged, as one that does not answer.
constexpr int kRawSocketRefused = WSAEACCES;

constexpr const char* kSocketError = "socket() error:%d\n";
constexpr const char* kHostNotFound = "Host not found: %s\n";
constexpr const char* kPinging = "\nPinging %s with %d bytes of data:\n";
constexpr const char* kSelectError = "select() error:%d\n";
constexpr const char* kRequestTimeOut = "\nRequest time out";
constexpr const char* kReply = "\nReply from %s: bytes=%d time=%ldms TTL=%d";
constexpr const char* kCloseSocketError = "closesocket() error:%d\n";

// Waits for the raw socket to become readable; the set and the limit are filled afresh each time.
int WaitReadable(SOCKET socket)
{
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(socket, &readable);
    timeval limit{kWaitSeconds, 0};
    return net::Select(1, &readable, nullptr, nullptr, &limit);
}

// The reply line's %ld takes the round trip as a 32-bit long, as Windows has it, on every platform.
long AsPrintedMs(DWORD roundTrip) { return static_cast<int32_t>(roundTrip); }

// Reads one datagram, prints its reply line and yields its round trip.
DWORD ReadReply(SOCKET socket)
{
    sockaddr_in source;
    const EchoReply reply = ReceiveEchoReply(socket, &source);
    const DWORD now = net::TickCount();
    // A failed or short receive measured nothing: it counts as a fast reply.
    const DWORD roundTrip = reply.read ? now - reply.echoedTick : 0;
    frame::Print(kReply, net::InetNtoa(source.sin_addr), kDataSizePrinted, AsPrintedMs(roundTrip), reply.ttl);
    return roundTrip;
}

// Runs the attempts and yields the last round trip measured, 0 if none was.
DWORD TimeHost(SOCKET socket, const sockaddr_in& destination)
{
    DWORD roundTrip = 0;
    for (int slowReplies = 0; slowReplies < kAttemptsAtMost;) {
        SendEchoRequest(socket, &destination);
        const int ready = WaitReadable(socket);
        if (ready == SOCKET_ERROR) {
            frame::Print(kSelectError, net::LastError());
            break;
        }
        if (ready == 0) {
            frame::Print(kRequestTimeOut);
            break;
        }
        roundTrip = ReadReply(socket);
        if (roundTrip < kSlowReplyMs) {
            break;
        }
        ++slowReplies;
    }
    frame::Print("\n");
    return roundTrip;
}

} // namespace

int ProbeHost(const char* host)
{
    const SOCKET socket = net::OpenSocket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (socket == INVALID_SOCKET) {
        const int error = net::LastError();
        frame::Print(kSocketError, error);
        return error == kRawSocketRefused ? 1 : 0;
    }
    const hostent* entry = net::GetHostByName(host);
    if (entry == nullptr) {
        frame::Print(kHostNotFound, host);
        net::CloseSocket(socket);
        return 0;
    }
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_port = 0;
    destination.sin_addr = *reinterpret_cast<const in_addr*>(entry->h_addr_list[0]);
    frame::Print(kPinging, net::InetNtoa(destination.sin_addr), kDataSizePrinted);

    const DWORD roundTrip = TimeHost(socket, destination);

    if (net::CloseSocket(socket) == SOCKET_ERROR) {
        frame::Print(kCloseSocketError, net::LastError());
        return 0;
    }
    return roundTrip <= kSlowReplyMs ? 1 : 0;
}
