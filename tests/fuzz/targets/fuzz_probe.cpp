// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

// The probe against a host that the input plays: the start tick, whether the socket opens, and for each
// wait its outcome, the time it takes and the datagram that arrives. Every datagram is also read on its
// own and checked against the reading rule (the ICMP message behind the header that its length gives);
// the probe's verdict must be 0 or 1, it sends at most three requests and never waits past an
// attempt's 5 s.
#include "fake_net.h"
#include "frame/output.h"
#include "probe/echo.h"
#include "probe/probe.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

class Input {
public:
    Input(const uint8_t* data, size_t size)
        : data_(data)
        , size_(size)
    {
    }

    unsigned Byte() { return at_ < size_ ? data_[at_++] : 0; }
    unsigned Word() { return Byte() | Byte() << 8; }
    DWORD Long() { return Word() | static_cast<DWORD>(Word()) << 16; }

    std::vector<unsigned char> Bytes(size_t count)
    {
        const size_t take = std::min(count, size_ - at_);
        std::vector<unsigned char> bytes(data_ + at_, data_ + at_ + take);
        at_ += take;
        return bytes;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

constexpr SOCKET kProbeSocket = 100;

void Fail() { std::abort(); }

DWORD LongAt(const std::vector<unsigned char>& bytes, size_t offset)
{
    return bytes[offset] | bytes[offset + 1] << 8 | bytes[offset + 2] << 16 |
        static_cast<DWORD>(bytes[offset + 3]) << 24;
}

unsigned WordAt(const std::vector<unsigned char>& bytes, size_t offset)
{
    return bytes[offset] | bytes[offset + 1] << 8;
}

// A receiver's check over network-order words, an odd last byte padded with a zero.
bool ChecksumVerifies(const std::vector<unsigned char>& bytes, size_t from, size_t to)
{
    unsigned long sum = 0;
    for (size_t i = from; i < to; i += 2) {
        sum += bytes[i] << 8 | (i + 1 < to ? bytes[i + 1] : 0);
    }
    while (sum >> 16) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return sum == 0xFFFF;
}

// Where an echo reply's ICMP message begins in the first `result` bytes of `datagram`, or 0 when
// they hold none with every field and a right checksum.
size_t EchoReplyAt(const std::vector<unsigned char>& datagram, int result)
{
    const size_t held = std::min<size_t>(datagram.size(), result < 0 ? 0 : result);
    if (held < 20) {
        return 0;
    }
    const size_t header = (datagram[0] & 0x0F) * 4u;
    if (header < 20 || header + 16 > held || datagram[header] != 0 || datagram[header + 1] != 0 ||
        !ChecksumVerifies(datagram, header, held)) {
        return 0;
    }
    return header;
}

// One datagram through ReceiveEchoReply alone: read exactly when the receive holds an echo reply
// with every field, and nothing taken from bytes that it did not write.
void CheckReading(const std::vector<unsigned char>& datagram, int result)
{
    fake::net.recvFrom = [&](SOCKET, char* buffer, int length, sockaddr_in*, int*) {
        std::copy_n(datagram.begin(), std::min<size_t>(datagram.size(), length), buffer);
        return result;
    };
    sockaddr_in source;
    const EchoReply reply = ReceiveEchoReply(kProbeSocket, &source);
    const size_t icmp = EchoReplyAt(datagram, result);
    if (reply.received != (result != SOCKET_ERROR) || reply.echoReply != (icmp != 0)) {
        Fail();
    }
    if (!reply.echoReply && (reply.ttl != 0 || reply.echoedTick != 0 || reply.stamp.identifier != 0)) {
        Fail();
    }
    if (icmp != 0 &&
        (reply.ttl != datagram[8] || reply.echoedTick != LongAt(datagram, icmp + 12) ||
            reply.stamp.identifier != WordAt(datagram, icmp + 4) ||
            reply.stamp.sequence != WordAt(datagram, icmp + 6))) {
        Fail();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const int discard = open("/dev/null", O_WRONLY | O_CLOEXEC);
    frame::BindOutput(discard);
    fake::Reset();
    Input input(data, size);
    fake::net.tick = input.Long();
    const unsigned opening = input.Byte();
    fake::net.openSocket = [opening](int, int, int) {
        if (opening % 8 == 0) {
            fake::net.lastError = opening % 16 == 0 ? WSAEACCES : 10093;
            return INVALID_SOCKET;
        }
        return kProbeSocket;
    };
    const unsigned closing = input.Byte();
    fake::net.closeSocket = [closing](SOCKET) {
        fake::net.lastError = WSAENOTSOCK;
        return closing % 16 == 0 ? SOCKET_ERROR : 0;
    };

    struct Arrival {
        std::vector<unsigned char> datagram;
        int result;
    };
    std::vector<Arrival> arrivals;
    fake::net.waitReadable = [&](SOCKET, DWORD limitMs) {
        if (limitMs == 0 || limitMs > 5000) {
            Fail();
        }
        const unsigned kind = input.Byte() % 8;
        if (kind == 0) {
            fake::net.tick += limitMs;
            return 0;
        }
        fake::net.tick += std::min<DWORD>(limitMs, input.Word());
        if (kind == 1) {
            fake::net.lastError = WSAENOTSOCK;
            return SOCKET_ERROR;
        }
        // A datagram of up to 400 bytes, or a failed receive.
        const unsigned length = input.Word() % 402;
        Arrival arrival{input.Bytes(length == 401 ? 0 : length), 0};
        arrival.result = length == 401 ? SOCKET_ERROR : static_cast<int>(arrival.datagram.size());
        arrivals.push_back(arrival);
        return 1;
    };
    fake::net.recvFrom = [&](SOCKET, char* buffer, int length, sockaddr_in* from, int*) {
        const Arrival& arrival = arrivals.back();
        if (arrival.result == SOCKET_ERROR) {
            fake::net.lastError = WSAECONNRESET;
            return SOCKET_ERROR;
        }
        const int copied = std::min<int>(length, arrival.result);
        std::copy_n(arrival.datagram.begin(), copied, buffer);
        from->sin_family = AF_INET;
        from->sin_addr.s_addr = 0x020012C6; // 198.18.0.2
        return copied;
    };

    const int verdict = ProbeHost("198.18.0.2");
    if (verdict != 0 && verdict != 1) {
        Fail();
    }
    if (fake::Calls("sendto(").size() > 3) {
        Fail();
    }
    for (const Arrival& arrival : arrivals) {
        // What the probe's receive gave: the datagram cut to the reply buffer.
        std::vector<unsigned char> held(arrival.datagram.begin(),
            arrival.datagram.begin() + std::min<size_t>(arrival.datagram.size(), kReplyBufferSize));
        CheckReading(held, arrival.result == SOCKET_ERROR ? SOCKET_ERROR : static_cast<int>(held.size()));
    }
    frame::FlushOutput();
    return 0;
}
