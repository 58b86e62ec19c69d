// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

#include "probe/echo.h"

#include "frame/lock.h"
#include "frame/output.h"

// Taken from the image at load: nothing runs static constructors in the library.
constinit unsigned char EchoRequest[kEchoRequestSize] = {};
// The counters start at 0 and are advanced before each use, so that they need no initialised data.
constinit unsigned EchoIdentifierCounter = 0;
constinit unsigned EchoSequenceCounter = 0;

namespace {

constexpr int kIdentifierOffset = 4;
constexpr int kSequenceOffset = 6;
constexpr int kChecksumOffset = 2;
constexpr int kSendTickOffset = 12;
constexpr int kPatternOffset = 16;
constexpr int kPatternSize = 32;
constexpr unsigned char kPatternFirst = 0x20;
constexpr unsigned char kEchoRequestType = 8;

constexpr unsigned char kEchoReplyType = 0;
constexpr unsigned char kEchoReplyCode = 0;

constexpr int kTtlOffset = 8;
constexpr int kIpv4HeaderLengthMask = 0x0F; // in 32-bit words, the low half of byte 0
constexpr int kIpv4HeaderShortest = 20;
constexpr int kIpv4HeaderLongest = 60;
constexpr int kEchoedFrom = kIdentifierOffset; // the bytes a reply returns as they were sent

// Guards the one request record, so that probes on several threads each build a whole request with an
// identifier of its own.
constinit frame::Lock echoRequestLock;

void StoreWord(int offset, unsigned value)
{
    EchoRequest[offset] = static_cast<unsigned char>(value);
    EchoRequest[offset + 1] = static_cast<unsigned char>(value >> 8);
}

void StoreLong(int offset, DWORD value)
{
    StoreWord(offset, value & 0xFFFF);
    StoreWord(offset + 2, value >> 16);
}

DWORD ReadLong(const unsigned char* bytes)
{
    return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<DWORD>(bytes[3]) << 24;
}

// Rewrites every byte of the record but the zero field at 8-11, which stays as it was at load.
void BuildEchoRequest()
{
    StoreWord(kIdentifierOffset, ++EchoIdentifierCounter);
    StoreWord(kSequenceOffset, ++EchoSequenceCounter);
    EchoRequest[0] = kEchoRequestType;
    EchoRequest[1] = 0;
    StoreWord(kChecksumOffset, 0);
    for (int i = 0; i < kPatternSize; ++i) {
        EchoRequest[kPatternOffset + i] = static_cast<unsigned char>(kPatternFirst + i);
    }
    StoreLong(kSendTickOffset, net::TickCount());
    StoreWord(kChecksumOffset, InternetChecksum(EchoRequest, kEchoRequestSize));
}

// Builds the request into the record and copies it out to the probe, under the lock for just that: the
// send, on a veth a whole round trip in the sender's softirq and under Wine a wineserver round trip,
// goes from the probe's copy outside it, so that the probes of other threads build theirs meanwhile.
void BuildAndCopy(unsigned char* copy)
{
    frame::LockGuard guard(echoRequestLock);
    BuildEchoRequest();
    // A loop, not memcpy: the x64 image links no memory helpers.
    for (int i = 0; i < kEchoRequestSize; ++i) {
        copy[i] = EchoRequest[i];
    }
}

// The ICMP message of a datagram that `written` bytes hold, or null unless its IPv4 header length is
// valid and exactly a request's 48 bytes follow it.
const unsigned char* EchoSizedMessageOf(const unsigned char* datagram, int written)
{
    if (written < kIpv4HeaderShortest) {
        return nullptr;
    }
    const int headerLength = (datagram[0] & kIpv4HeaderLengthMask) * 4;
    if (headerLength < kIpv4HeaderShortest || headerLength > kIpv4HeaderLongest ||
        written - headerLength != kEchoRequestSize) {
        return nullptr;
    }
    return datagram + headerLength;
}

// Whether two messages of a request's size agree from byte `first` on.
bool SameFrom(int first, const unsigned char* left, const unsigned char* right)
{
    for (int i = first; i < kEchoRequestSize; ++i) {
        if (left[i] != right[i]) {
            return false;
        }
    }
    return true;
}

// The request of the probe's that `icmp` echoes whole, or null.
const unsigned char* EchoedRequest(const unsigned char* icmp, const SentRequests& sent)
{
    // Type and code compared as one word.
    if ((icmp[0] | icmp[1] << 8) != (kEchoReplyType | kEchoReplyCode << 8) ||
        InternetChecksum(icmp, kEchoRequestSize) != 0) {
        return nullptr;
    }
    for (int i = 0; i < sent.count; ++i) {
        if (SameFrom(kEchoedFrom, icmp, sent.bytes[i])) {
            return sent.bytes[i];
        }
    }
    return nullptr;
}

// The one rule for a reply, on every platform: the platform's service only hands the datagram over.
EchoReply ReadEchoReply(const unsigned char* datagram, int written, in_addr from, const SentRequests& sent)
{
    const unsigned char* icmp = EchoSizedMessageOf(datagram, written);
    const unsigned char* request =
        icmp == nullptr || from.s_addr != sent.host.s_addr ? nullptr : EchoedRequest(icmp, sent);
    if (request == nullptr) {
        return EchoReply{true, false, 0, 0};
    }
    return EchoReply{true, true, datagram[kTtlOffset], ReadLong(request + kSendTickOffset)};
}

} // namespace

unsigned short InternetChecksum(const unsigned char* data, int length)
{
    // Words in the processor's order: the sum's bytes come out in the order they are stored back in.
    // Byte by byte, odd ones in the high half: an odd last byte is a word with a zero byte after it.
    unsigned long sum = 0;
    for (int i = 0; i < length; ++i) {
        sum += data[i] << (i % 2 * 8);
    }
    sum = (sum >> 16) + (sum & 0xFFFF);
    sum += sum >> 16;
    return static_cast<unsigned short>(~sum);
}

void SendEchoRequest(SOCKET socket, const sockaddr_in* destination, SentRequests& sent)
{
    unsigned char* request = sent.bytes[sent.count++];
    BuildAndCopy(request);
    if (net::SendTo(socket, reinterpret_cast<const char*>(request), kEchoRequestSize, 0,
            reinterpret_cast<const sockaddr*>(destination), sizeof *destination) == SOCKET_ERROR) {
        frame::Print("sendto() error:%d\n", net::LastError());
    }
}

EchoReply ReceiveEchoReply(SOCKET socket, sockaddr_in* source, const SentRequests& sent)
{
    // Only bytes that this receive wrote are read; the sender is zeroed for the line of a failed one.
    unsigned char buffer[kReplyBufferSize];
    *source = sockaddr_in{};
    int sourceLength = sizeof *source;
    const int received = net::RecvFrom(socket, reinterpret_cast<char*>(buffer), sizeof buffer, 0,
        reinterpret_cast<sockaddr*>(source), &sourceLength);
    // Longer than the buffer (WSAEMSGSIZE) is no failure of the receive but a datagram that cannot be a
    // request's whole echo, whoever sent it: read as one of no length, it does not count.
    if (received == SOCKET_ERROR) {
        const int error = net::LastError();
        if (error != WSAEMSGSIZE) {
            frame::Print("recvfrom() error:%d\n", error);
            return EchoReply{false, false, 0, 0};
        }
    }
    return ReadEchoReply(buffer, received, source->sin_addr, sent);
}
