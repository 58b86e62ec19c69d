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
constexpr int kEchoedTickEnd = kSendTickOffset + 4; // the ICMP bytes that a reply must hold

// Guards the one request record, so that probes on several threads each send a whole request with an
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

WORD ReadWord(const unsigned char* bytes) { return static_cast<WORD>(bytes[0] | bytes[1] << 8); }

DWORD ReadLong(const unsigned char* bytes)
{
    return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<DWORD>(bytes[3]) << 24;
}

// Rewrites every byte of the record but the zero field at 8-11, which stays as it was at load.
EchoStamp BuildEchoRequest()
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
    return EchoStamp{ReadWord(EchoRequest + kIdentifierOffset), ReadWord(EchoRequest + kSequenceOffset)};
}

struct Sent {
    EchoStamp stamp;
    int result;
};

// Builds the request and sends it straight from the record, under the lock from the first step of the
// build to the end of the send.
Sent BuildAndSend(SOCKET socket, const sockaddr_in* destination)
{
    frame::LockGuard guard(echoRequestLock);
    const EchoStamp stamp = BuildEchoRequest();
    return Sent{stamp,
        net::SendTo(socket, reinterpret_cast<const char*>(EchoRequest), kEchoRequestSize, 0,
            reinterpret_cast<const sockaddr*>(destination), sizeof *destination)};
}

// The ICMP message of a datagram that `written` bytes hold, or null when its IPv4 header length is out
// of range or the message is too short to hold an echoed tick.
const unsigned char* IcmpMessageOf(const unsigned char* datagram, int written)
{
    if (written < kIpv4HeaderShortest) {
        return nullptr;
    }
    const int headerLength = (datagram[0] & kIpv4HeaderLengthMask) * 4;
    if (headerLength < kIpv4HeaderShortest || headerLength > kIpv4HeaderLongest ||
        written - headerLength < kEchoedTickEnd) {
        return nullptr;
    }
    return datagram + headerLength;
}

// A checksum is checked over the whole message; a cut one lacks the bytes it covers.
bool ChecksumHolds(const unsigned char* icmp, int length, bool cut)
{
    return cut || InternetChecksum(icmp, length) == 0;
}

EchoReply ReadEchoReply(const unsigned char* datagram, int written, bool cut)
{
    const unsigned char* icmp = IcmpMessageOf(datagram, written);
    if (icmp == nullptr || icmp[0] != kEchoReplyType || icmp[1] != kEchoReplyCode ||
        !ChecksumHolds(icmp, static_cast<int>(datagram + written - icmp), cut)) {
        return EchoReply{true, cut, false, 0, {0, 0}, 0};
    }
    return EchoReply{true, cut, true, datagram[kTtlOffset],
        {ReadWord(icmp + kIdentifierOffset), ReadWord(icmp + kSequenceOffset)},
        ReadLong(icmp + kSendTickOffset)};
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

EchoStamp SendEchoRequest(SOCKET socket, const sockaddr_in* destination)
{
    const Sent sent = BuildAndSend(socket, destination);
    if (sent.result == SOCKET_ERROR) {
        frame::Print("sendto() error:%d\n", net::LastError());
    }
    return sent.stamp;
}

EchoReply ReceiveEchoReply(SOCKET socket, sockaddr_in* source)
{
    // Zeroed afresh, so that nothing of an earlier datagram or of the stack is ever taken for this one.
    unsigned char buffer[kReplyBufferSize] = {};
    *source = sockaddr_in{};
    int sourceLength = sizeof *source;
    const int received = net::RecvFrom(socket, reinterpret_cast<char*>(buffer), sizeof buffer, 0,
        reinterpret_cast<sockaddr*>(source), &sourceLength);
    int written = received;
    bool cut = false;
    if (received == SOCKET_ERROR) {
        const int error = net::LastError();
        if (error != WSAEMSGSIZE) {
            frame::Print(kReceiveError, error);
            return EchoReply{false, false, false, 0, {0, 0}, 0};
        }
        // A datagram longer than the buffer fails the receive, but its first bytes fill the buffer.
        written = kReplyBufferSize;
        cut = true;
    }
    return ReadEchoReply(buffer, written, cut);
}
