// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

// The probe's ICMP socket on POSIX: an ICMP datagram ("ping") socket first, whoever the caller is, and a
// raw socket only when the kernel refuses that; either is read as Winsock's raw socket reads, so that the
// probe judges the same datagrams alike on both.
#include "net/posix_icmp.h"

#include <linux/icmp.h>
#include <string.h>
#include <unistd.h>

namespace net {
namespace {

constexpr int kIpv4HeaderSize = 20;
constexpr unsigned char kIpv4VersionAndLength = 0x45; // version 4, five 32-bit words
constexpr int kIpv4TotalLengthOffset = 2;
constexpr int kIpv4TtlOffset = 8;
constexpr int kIpv4ProtocolOffset = 9;
constexpr int kIpv4SourceOffset = 12;
constexpr int kIpv4DestinationOffset = 16;

// Every ICMP datagram of the machine reaches a raw ICMP socket: with a few probes at once the default
// receive buffer overflowed and dropped their replies. This one holds about a thousand.
constexpr int kRawReceiveBuffer = 1 << 20;

bool IsInterrupted(long result) { return result < 0 && errno == EINTR; }

bool IsRefusal(int error) { return error == EPERM || error == EACCES; }

// A kernel without ping sockets refuses them as a protocol it does not know.
bool IsUnsupported(int error)
{
    return error == EPROTONOSUPPORT || error == ESOCKTNOSUPPORT || error == EAFNOSUPPORT;
}

int ClosedKeepingError(int descriptor)
{
    const int error = errno;
    close(descriptor);
    errno = error;
    return -1;
}

// The kernel gives a ping socket only the replies to its own requests, checked (checksum included); it
// reports the time to live and the destination address of each datagram beside it.
int OpenPingSocket(int family)
{
    const int descriptor = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (descriptor < 0) {
        return descriptor;
    }
    const int on = 1;
    if (setsockopt(descriptor, IPPROTO_IP, IP_RECVTTL, &on, sizeof on) != 0 ||
        setsockopt(descriptor, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) {
        return ClosedKeepingError(descriptor);
    }
    return descriptor;
}

// The kernel drops what the probe would skip but echo replies (ICMP_FILTER), and the socket gets room
// for a burst of other programs' replies: beyond the system's bound where the caller may (SO_RCVBUFFORCE),
// else up to it. Both only spare work and drops, so a refusal of either leaves the socket as it was.
int OpenRawSocket(int family)
{
    const int descriptor = socket(family, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (descriptor < 0) {
        return descriptor;
    }
    const icmp_filter echoRepliesOnly{~(1u << ICMP_ECHOREPLY)};
    setsockopt(descriptor, SOL_RAW, ICMP_FILTER, &echoRepliesOnly, sizeof echoRepliesOnly);
    const int room = kRawReceiveBuffer;
    if (setsockopt(descriptor, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0) {
        setsockopt(descriptor, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    }
    return descriptor;
}

struct IcmpSocket {
    int descriptor;
    bool datagram;
};

// A refused ping socket is remembered for this long, process-wide: as root in a namespace that admits no
// group it cost every connect a failed system call (2.4 us). Asked again after it, so that a change of
// net.ipv4.ping_group_range takes effect within these two seconds.
constexpr DWORD kPingRefusalKeptMs = 2000;

// The tick of the last refusal with its lowest bit set (counted from that bit cleared, so never beyond
// the time), 0 when ping sockets are to be asked for: one word, read and written whole by every thread
// (a race costs at most one more refused socket).
constinit DWORD pingRefusedAt = 0;

// The clock is read once a probe: the refusal is judged and remembered by the same tick.
int OpenPingSocketUnlessRefused(int family)
{
    const DWORD now = TickCount();
    const DWORD refusedAt = __atomic_load_n(&pingRefusedAt, __ATOMIC_RELAXED);
    if (refusedAt != 0 && now - (refusedAt & ~1u) < kPingRefusalKeptMs) {
        errno = EACCES;
        return -1;
    }
    const int datagram = OpenPingSocket(family);
    // Written only when it changes: the probes of every thread read it.
    const DWORD remembered = datagram < 0 && (IsRefusal(errno) || IsUnsupported(errno)) ? now | 1 : 0;
    if (remembered != refusedAt) {
        __atomic_store_n(&pingRefusedAt, remembered, __ATOMIC_RELAXED);
    }
    return datagram;
}

// When both are refused (or there are no ping sockets and no raw one for the caller) the error is EACCES,
// which the probe takes for a refused raw socket. Any other failure, such as no descriptor left, keeps
// its own code.
IcmpSocket OpenIcmpSocket(int family)
{
    const int datagram = OpenPingSocketUnlessRefused(family);
    if (datagram >= 0 || !(IsRefusal(errno) || IsUnsupported(errno))) {
        return IcmpSocket{datagram, true};
    }
    const int raw = OpenRawSocket(family);
    if (raw < 0 && IsRefusal(errno)) {
        errno = EACCES;
    }
    return IcmpSocket{raw, false};
}

// What the service knows of the probe's socket: its kind, and for a ping socket the requests sent on it.
// The kernel gives a ping socket's requests an identifier of its own and delivers only the replies that
// carry it, so each reply is handed over with the identifier of the request whose sequence number it
// carries, as a raw socket would deliver it.
constexpr int kRequestsRemembered = 4;
constexpr int kIcmpIdentifierOffset = 4;
constexpr int kIcmpSequenceOffset = 6;
constexpr int kIcmpChecksumOffset = 2;
constexpr int kIcmpStampEnd = 8;

struct ProbeSocketRecord {
    int descriptor = -1;
    bool datagram = false;
    int sent = 0;
    unsigned char stamps[kRequestsRemembered][4] = {}; // bytes 4-7 of each request: identifier, sequence
};

thread_local ProbeSocketRecord probeSocket;

int Remembered(IcmpSocket opened)
{
    probeSocket = ProbeSocketRecord{};
    probeSocket.descriptor = opened.descriptor;
    probeSocket.datagram = opened.datagram;
    return opened.descriptor;
}

bool IsPingSocket(int descriptor) { return posix::IsProbeSocket(descriptor) && probeSocket.datagram; }

void RememberRequest(const char* data, int length)
{
    if (length < kIcmpStampEnd) {
        return;
    }
    __builtin_memcpy(
        probeSocket.stamps[probeSocket.sent++ % kRequestsRemembered], data + kIcmpIdentifierOffset, 4);
}

unsigned WordAt(const unsigned char* bytes) { return bytes[0] << 8 | bytes[1]; }

// The one's-complement sum stays right when a 16-bit word changes (RFC 1624, eqn. 3): a reply whose sum
// was right stays right, and one whose sum was wrong stays wrong.
void ReplaceWord(unsigned char* message, int offset, const unsigned char* with)
{
    unsigned sum = (~WordAt(message + kIcmpChecksumOffset) & 0xFFFF) + (~WordAt(message + offset) & 0xFFFF) +
        WordAt(with);
    sum = (sum & 0xFFFF) + (sum >> 16);
    sum = (sum & 0xFFFF) + (sum >> 16);
    const unsigned checksum = ~sum & 0xFFFF;
    message[offset] = with[0];
    message[offset + 1] = with[1];
    message[kIcmpChecksumOffset] = static_cast<unsigned char>(checksum >> 8);
    message[kIcmpChecksumOffset + 1] = static_cast<unsigned char>(checksum);
}

// Gives a reply the identifier of the remembered request with its sequence number; a reply to no such
// request keeps the kernel's identifier.
void RestoreIdentifier(unsigned char* message, int length)
{
    if (length < kIcmpStampEnd) {
        return;
    }
    const int remembered = probeSocket.sent < kRequestsRemembered ? probeSocket.sent : kRequestsRemembered;
    for (int i = 0; i < remembered; ++i) {
        const unsigned char* stamp = probeSocket.stamps[i];
        if (WordAt(stamp + 2) == WordAt(message + kIcmpSequenceOffset)) {
            ReplaceWord(message, kIcmpIdentifierOffset, stamp);
            return;
        }
    }
}

struct Ancillary {
    int ttl = 0;
    in_addr destination{};
};

Ancillary AncillaryOf(msghdr& message)
{
    Ancillary found;
    // Walked here: at -Os the C library's CMSG_NXTHDR is a call, and an import of its own.
    const size_t room = message.msg_controllen;
    for (size_t at = 0; at + sizeof(cmsghdr) <= room;) {
        cmsghdr* control = reinterpret_cast<cmsghdr*>(static_cast<char*>(message.msg_control) + at);
        if (control->cmsg_len < sizeof(cmsghdr) || control->cmsg_len > room - at) {
            break;
        }
        at += CMSG_ALIGN(control->cmsg_len);
        if (control->cmsg_level == IPPROTO_IP && control->cmsg_type == IP_TTL) {
            __builtin_memcpy(&found.ttl, CMSG_DATA(control), sizeof found.ttl);
        }
        if (control->cmsg_level == IPPROTO_IP && control->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            __builtin_memcpy(&info, CMSG_DATA(control), sizeof info);
            found.destination = info.ipi_addr;
        }
    }
    return found;
}

// One datagram, resumed after a signal. -1 on failure; its length as received otherwise.
ssize_t ReceiveMessage(int descriptor, msghdr& message, int flags)
{
    ssize_t received;
    do {
        received = recvmsg(descriptor, &message, flags);
    } while (IsInterrupted(received));
    return received;
}

// The sender, as recvfrom hands it over: at most the room the caller gave, and its whole length.
void HandOverSender(const sockaddr_in& source, socklen_t length, sockaddr* from, int* fromLength)
{
    if (from != nullptr && fromLength != nullptr) {
        const socklen_t room = *fromLength < 0 ? 0 : static_cast<socklen_t>(*fromLength);
        // Byte by byte, not by memcpy: a call would cost the shared object an import of its own.
        const socklen_t copied = room < length ? room : length;
        for (socklen_t i = 0; i < copied; ++i) {
            reinterpret_cast<unsigned char*>(from)[i] = reinterpret_cast<const unsigned char*>(&source)[i];
        }
        *fromLength = static_cast<int>(length);
    }
}

// A datagram longer than the buffer fails as on Winsock (WSAEMSGSIZE), with its first bytes and the
// sender written.
int ResultOf(const msghdr& message, int total)
{
    if ((message.msg_flags & MSG_TRUNC) != 0) {
        errno = EMSGSIZE;
        return SOCKET_ERROR;
    }
    return total;
}

// A ping socket hands over the ICMP message alone; it is presented behind a 20-byte IPv4 header, as a
// raw socket delivers it, with the time to live and the addresses filled in.
int ReceiveBehindIpv4Header(
    int descriptor, char* buffer, int length, int flags, sockaddr* from, int* fromLength)
{
    if (length < kIpv4HeaderSize) {
        errno = EMSGSIZE;
        return SOCKET_ERROR;
    }
    iovec piece{buffer + kIpv4HeaderSize, static_cast<size_t>(length - kIpv4HeaderSize)};
    sockaddr_in source{};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr message{};
    message.msg_name = &source;
    message.msg_namelen = sizeof source;
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t received = ReceiveMessage(descriptor, message, flags);
    if (received < 0) {
        return SOCKET_ERROR;
    }
    const int total = static_cast<int>(received) + kIpv4HeaderSize;
    RestoreIdentifier(reinterpret_cast<unsigned char*>(buffer + kIpv4HeaderSize), static_cast<int>(received));
    const Ancillary ancillary = AncillaryOf(message);
    unsigned char* header = reinterpret_cast<unsigned char*>(buffer);
    // Zeroed as a whole, not by memset: a call would cost the shared object an import of its own.
    constexpr unsigned char kZeroedHeader[kIpv4HeaderSize] = {kIpv4VersionAndLength};
    __builtin_memcpy(header, kZeroedHeader, kIpv4HeaderSize);
    header[kIpv4TotalLengthOffset] = static_cast<unsigned char>(total >> 8);
    header[kIpv4TotalLengthOffset + 1] = static_cast<unsigned char>(total);
    header[kIpv4TtlOffset] = static_cast<unsigned char>(ancillary.ttl);
    header[kIpv4ProtocolOffset] = IPPROTO_ICMP;
    __builtin_memcpy(header + kIpv4SourceOffset, &source.sin_addr, 4);
    __builtin_memcpy(header + kIpv4DestinationOffset, &ancillary.destination, 4);
    HandOverSender(source, sizeof source, from, fromLength);
    return ResultOf(message, total);
}

// A raw socket's datagram as it comes, IPv4 header first.
int ReceiveWhole(int descriptor, char* buffer, int length, int flags, sockaddr* from, int* fromLength)
{
    iovec piece{buffer, static_cast<size_t>(length)};
    sockaddr_in source{};
    msghdr message{};
    message.msg_name = &source;
    message.msg_namelen = sizeof source;
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    const ssize_t received = ReceiveMessage(descriptor, message, flags);
    if (received < 0) {
        return SOCKET_ERROR;
    }
    HandOverSender(source, message.msg_namelen, from, fromLength);
    return ResultOf(message, static_cast<int>(received));
}

} // namespace

namespace posix {

SOCKET OpenProbeSocket(int family)
{
    IcmpSocket opened = OpenIcmpSocket(family);
    if (opened.descriptor < 0) {
        return INVALID_SOCKET;
    }
    opened.descriptor = AboveStandardStreams(opened.descriptor);
    return opened.descriptor < 0 ? INVALID_SOCKET : Remembered(opened);
}

bool IsProbeSocket(int descriptor) { return descriptor >= 0 && descriptor == probeSocket.descriptor; }

// The descriptor is gone even when close reports EINTR, so that is not retried.
int CloseProbeSocket(int descriptor)
{
    probeSocket = ProbeSocketRecord{};
    return close(descriptor) == 0 || errno == EINTR ? 0 : SOCKET_ERROR;
}

} // namespace posix

int SendTo(SOCKET socket, const char* data, int length, int flags, const sockaddr* to, int toLength)
{
    if (IsPingSocket(socket)) {
        RememberRequest(data, length);
    }
    ssize_t sent;
    do {
        sent = sendto(socket, data, static_cast<size_t>(length), flags | MSG_NOSIGNAL, to,
            static_cast<socklen_t>(toLength));
    } while (IsInterrupted(sent));
    return sent < 0 ? SOCKET_ERROR : static_cast<int>(sent);
}

int RecvFrom(SOCKET socket, char* buffer, int length, int flags, sockaddr* from, int* fromLength)
{
    if (length < 0) {
        errno = EINVAL;
        return SOCKET_ERROR;
    }
    if (IsPingSocket(socket)) {
        return ReceiveBehindIpv4Header(socket, buffer, length, flags, from, fromLength);
    }
    return ReceiveWhole(socket, buffer, length, flags, from, fromLength);
}

} // namespace net
