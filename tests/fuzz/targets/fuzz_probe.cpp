// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

// The probe against a host that the input plays: the start tick, whether the socket opens, and for each
// wait its outcome, the time it takes and the datagram that arrives. Every datagram is also read on its
// own and checked against the rule for a reply (a whole echo of a request sent, behind its header);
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

constexpr unsigned long kHost = 0x020012C6; // 198.18.0.2

// Where the first `result` bytes of `datagram` hold an echo reply's ICMP message of exactly a request's
// 48 bytes with a right checksum, behind a valid header; 0 where they do not.
size_t WholeEchoAt(const std::vector<unsigned char>& datagram, int result)
{
    const size_t held = std::min<size_t>(datagram.size(), result < 0 ? 0 : result);
    if (held < 20) {
        return 0;
    }
    const size_t header = (datagram[0] & 0x0F) * 4u;
    if (header < 20 || held != header + 48 || datagram[header] != 0 || datagram[header + 1] != 0 ||
        !ChecksumVerifies(datagram, header, held)) {
        return 0;
    }
    return header;
}

bool EchoesASentRequest(const std::vector<unsigned char>& datagram, size_t icmp, const SentRequests& sent)
{
    for (int i = 0; i < sent.count; ++i) {
        if (std::equal(datagram.begin() + icmp + 4, datagram.begin() + icmp + 48, sent.bytes[i] + 4)) {
            return true;
        }
    }
    return false;
}

// One datagram through ReceiveEchoReply alone: it counts exactly when it is a whole echo of a sent
// request, and nothing is taken from bytes that the receive did not write.
void CheckReading(const std::vector<unsigned char>& datagram, int result, const SentRequests& sent)
{
    fake::net.recvFrom = [&](SOCKET, char* buffer, int length, sockaddr_in* from, int*) {
        std::copy_n(datagram.begin(), std::min<size_t>(datagram.size(), length), buffer);
        from->sin_family = AF_INET;
        from->sin_addr.s_addr = kHost;
        fake::net.lastError = WSAECONNRESET;
        return result;
    };
    sockaddr_in source;
    const EchoReply reply = ReceiveEchoReply(kProbeSocket, &source, sent);
    const size_t icmp = WholeEchoAt(datagram, result);
    const bool echoes = icmp != 0 && EchoesASentRequest(datagram, icmp, sent);
    if (reply.received != (result != SOCKET_ERROR) || reply.counts != echoes) {
        Fail();
    }
    if (!reply.counts && (reply.ttl != 0 || reply.echoedTick != 0)) {
        Fail();
    }
    if (echoes && (reply.ttl != datagram[8] || reply.echoedTick != LongAt(datagram, icmp + 12))) {
        Fail();
    }
}

// The probe's record with no request, and one whose request the datagram would echo whole (its own
// message as a request, wherever 48 bytes follow the header), so that every other condition is met too.
void CheckAgainstRecords(const std::vector<unsigned char>& datagram, int result)
{
    SentRequests sent{};
    sent.host.s_addr = kHost;
    CheckReading(datagram, result, sent);
    const size_t header = datagram.empty() ? 0 : (datagram[0] & 0x0F) * 4u;
    if (header >= 20 && datagram.size() >= header + 48) {
        std::copy_n(datagram.begin() + header, 48, sent.bytes[0]);
        sent.bytes[0][0] = 8;
        sent.count = 1;
        CheckReading(datagram, result, sent);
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
        from->sin_addr.s_addr = kHost;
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
        CheckAgainstRecords(
            held, arrival.result == SOCKET_ERROR ? SOCKET_ERROR : static_cast<int>(held.size()));
    }
    frame::FlushOutput();
    return 0;
}
