// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

#include "captured_output.h"
#include "fake_net.h"
#include "probe/echo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

constexpr SOCKET kRawSocket = 100;

sockaddr_in Destination(const char* dotted)
{
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_addr.s_addr = fake::net.inetAddr(dotted);
    return destination;
}

// The pattern that fills bytes 16-47 of every request.
Bytes Pattern()
{
    Bytes pattern;
    for (unsigned char value = 0x20; value <= 0x3F; ++value) {
        pattern.push_back(value);
    }
    return pattern;
}

Bytes Concatenated(Bytes head, const Bytes& tail)
{
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

class EchoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake::Reset();
        EchoIdentifierCounter = 0;
        EchoSequenceCounter = 0;
        sent.clear();
        fake::net.sendTo = [this](SOCKET, const unsigned char* data, int length, const sockaddr_in&) {
            sent.emplace_back(data, data + length);
            return length;
        };
    }

    // Sends one request to 127.0.0.1 with the clock at `tick`.
    void SendAt(DWORD tick)
    {
        fake::net.tick = tick;
        const sockaddr_in destination = Destination("127.0.0.1");
        SentRequests kept{destination.sin_addr, 0, {}};
        SendEchoRequest(kRawSocket, &destination, kept);
    }

    std::vector<Bytes> sent;
};

// What a receiver does: the standard sum over network-order words, checksum field included.
bool ChecksumVerifies(const Bytes& message)
{
    unsigned long sum = 0;
    for (size_t i = 0; i + 1 < message.size(); i += 2) {
        sum += message[i] << 8 | message[i + 1];
    }
    while (sum >> 16) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return sum == 0xFFFF;
}

struct RequestCase {
    const char* name;
    unsigned number; // the request's number since load: both counters are one less before it
    DWORD tick;
    Bytes head; // bytes 0-15 on the wire; 16-47 are always the pattern
};

const RequestCase kRequests[] = {
    {"FirstAfterLoadAtTick0", 1, 0,
        {0x08, 0x00, 0x02, 0xfd, 0x01, 0x00, 0x01, 0x00, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0x00}},
    {"FirstAfterLoadAtTick1000", 1, 1000,
        {0x08, 0x00, 0x1a, 0xf9, 0x01, 0x00, 0x01, 0x00, 0, 0, 0, 0, 0xe8, 0x03, 0x00, 0x00}},
    {"The256thCarriesItsCounterLeastSignificantByteFirst", 256, 0,
        {0x08, 0x00, 0x04, 0xfb, 0x00, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0x00}},
    {"The65536thCarriesZero", 65536, 0,
        {0x08, 0x00, 0x04, 0xfd, 0x00, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0x00}},
    {"AllFourTickBytesInOrder", 0x12345, 0x89abcdef,
        {0x08, 0x00, 0xdf, 0x5e, 0x45, 0x23, 0x45, 0x23, 0, 0, 0, 0, 0xef, 0xcd, 0xab, 0x89}},
    {"The65535thAtTheLastTick", 65535, 0xffffffff,
        {0x08, 0x00, 0x04, 0xfd, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}},
};

TEST_F(EchoTest, RequestBytesOnTheWire)
{
    for (const RequestCase& request : kRequests) {
        SCOPED_TRACE(request.name);
        SetUp();
        EchoIdentifierCounter = request.number - 1;
        EchoSequenceCounter = request.number - 1;

        fake::net.tick = request.tick;
        const sockaddr_in destination = Destination("127.0.0.1");
        SentRequests kept{destination.sin_addr, 0, {}};
        SendEchoRequest(kRawSocket, &destination, kept);

        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0], Concatenated(request.head, Pattern()));
        EXPECT_TRUE(ChecksumVerifies(sent[0]));
        // Built in the module's record, which holds the same bytes afterwards, and sent from the copy.
        EXPECT_EQ(Bytes(EchoRequest, EchoRequest + kEchoRequestSize), sent[0]);
        // The counters are full 32-bit values: only the stored words wrap.
        EXPECT_EQ(EchoIdentifierCounter, request.number);
        EXPECT_EQ(EchoSequenceCounter, request.number);
        // The probe keeps the request as it went out: a reply must echo it whole.
        EXPECT_EQ(kept.count, 1);
        EXPECT_EQ(Bytes(kept.bytes[0], kept.bytes[0] + kEchoRequestSize), sent[0]);
        EXPECT_EQ(fake::net.log, (std::vector<std::string>{"sendto(100,48,0,127.0.0.1,16)"}));
    }
}

TEST_F(EchoTest, ChecksumVerifiesForAReceiverWhateverTheTickAndCounter)
{
    // Ticks and counters whose sums carry into the high half more than once.
    const DWORD ticks[] = {0, 1, 0xffff, 0x10000, 0xfffe0001, 0xffffffff, 0x7fff8000, 0xdeadbeef};
    const unsigned counters[] = {1, 2, 0xff, 0xffff, 0xdfdf, 0x10001, 0xfffffffe};
    for (unsigned counter : counters) {
        for (DWORD tick : ticks) {
            EchoIdentifierCounter = counter;
            EchoSequenceCounter = counter;
            SendAt(tick);
            EXPECT_TRUE(ChecksumVerifies(sent.back())) << "counter " << counter << " tick " << tick;
        }
    }
}

// For a few send ticks in every 65,536 the first fold of the sum carries out of 16 bits: only the second
// fold brings those requests right. Every low tick word, under a few high ones, meets them.
TEST_F(EchoTest, ChecksumVerifiesOverEveryLowTickWord)
{
    int wrong = 0;
    for (DWORD high : {0x0000u, 0x8001u, 0xFFFFu}) {
        for (DWORD low = 0; low <= 0xFFFF; ++low) {
            SendAt(high << 16 | low);
            wrong += ChecksumVerifies(sent.back()) ? 0 : 1;
            sent.clear();
            fake::net.log.clear();
        }
    }
    EXPECT_EQ(wrong, 0);
}

TEST_F(EchoTest, FailedSendReportsItsErrorAndStillUsesUpItsNumber)
{
    CapturedOutput output;
    fake::net.sendTo = [this](SOCKET, const unsigned char* data, int length, const sockaddr_in&) {
        sent.emplace_back(data, data + length);
        fake::net.lastError = WSAEHOSTUNREACH;
        return sent.size() == 1 ? SOCKET_ERROR : length;
    };

    SendAt(0);
    SendAt(0);

    EXPECT_EQ(output.Text(), "sendto() error:10065\r\n");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(Bytes(sent[0].begin() + 4, sent[0].begin() + 8), (Bytes{0x01, 0x00, 0x01, 0x00}));
    EXPECT_EQ(Bytes(sent[1].begin() + 4, sent[1].begin() + 8), (Bytes{0x02, 0x00, 0x02, 0x00}));
    EXPECT_EQ(EchoIdentifierCounter, 2u);
    EXPECT_EQ(EchoSequenceCounter, 2u);
}

TEST_F(EchoTest, SuccessfulSendPrintsNothing)
{
    CapturedOutput output;
    SendAt(5);
    EXPECT_EQ(output.Text(), "");
}

TEST_F(EchoTest, RequestKeepsNothingOfTheOneBefore)
{
    SendAt(0xffffffff);
    SendAt(0);
    EchoIdentifierCounter = 0;
    EchoSequenceCounter = 0;
    SendAt(0);
    EXPECT_EQ(sent[2], Concatenated(kRequests[0].head, Pattern()));
}

// The lock covers the build and the copy, not the send: a probe's send still under way (here the first,
// held until another one starts or 5 s have passed) does not keep the others from building and sending.
TEST_F(EchoTest, ConcurrentProbesEachSendAWholeRequestOfTheirOwnWithoutWaitingForAnotherSend)
{
    constexpr int kThreads = 4;
    constexpr int kSendsEach = 500;
    std::mutex seen; // the sends run at once: the test's records take turns
    std::vector<unsigned> identifiers;
    bool requestChangedDuringSend = false;
    std::atomic<int> sendsStarted{0};
    bool anotherSentMeanwhile = false;
    fake::net.tickCount = [] { return ++fake::net.tick; };
    fake::net.sendTo = [&](SOCKET, const unsigned char* data, int length, const sockaddr_in&) {
        const Bytes before(data, data + length);
        if (++sendsStarted == 1) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (sendsStarted < 2 && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::yield();
            }
            anotherSentMeanwhile = sendsStarted >= 2;
        }
        std::this_thread::yield();
        std::lock_guard<std::mutex> turn(seen);
        requestChangedDuringSend |= Bytes(data, data + length) != before || !ChecksumVerifies(before) ||
            before[4] != before[6] || before[5] != before[7];
        identifiers.push_back(before[4] | before[5] << 8);
        return length;
    };
    const sockaddr_in destination = Destination("127.0.0.1");
    std::vector<std::thread> probes;
    for (int t = 0; t < kThreads; ++t) {
        probes.emplace_back([&] {
            for (int i = 0; i < kSendsEach; ++i) {
                SentRequests kept{destination.sin_addr, 0, {}};
                SendEchoRequest(kRawSocket, &destination, kept);
            }
        });
    }
    for (auto& probe : probes) {
        probe.join();
    }

    EXPECT_TRUE(anotherSentMeanwhile);
    EXPECT_FALSE(requestChangedDuringSend);
    std::sort(identifiers.begin(), identifiers.end());
    std::vector<unsigned> expected(kThreads * kSendsEach);
    std::iota(expected.begin(), expected.end(), 1u);
    EXPECT_EQ(identifiers, expected);
    EXPECT_EQ(EchoIdentifierCounter, unsigned{kThreads * kSendsEach});
}

// The request that the probe sent and keeps: the words 0x1234 and 0x5678, its tick, the pattern.
Bytes Request(DWORD tick)
{
    Bytes request(kEchoRequestSize, 0);
    request[0] = 8;
    std::memcpy(request.data() + 4, "\x34\x12\x78\x56", 4);
    for (int i = 0; i < 4; ++i) {
        request[12 + i] = static_cast<unsigned char>(tick >> (8 * i));
    }
    const Bytes pattern = Pattern();
    std::copy(pattern.begin(), pattern.end(), request.begin() + 16);
    return request;
}

constexpr DWORD kSentTick = 0x89abcdef;
constexpr DWORD kSecondTick = 0x89abd000;
constexpr const char* kHost = "198.18.0.3";

// A datagram as the raw socket delivers it: an IPv4 header of `headerLength` bytes, then the echo of
// the request sent at `icmpTick` (or another message of that shape), its checksum still to be made.
Bytes Datagram(int headerLength, unsigned char ttl, DWORD icmpTick, unsigned char icmpType = 0,
    unsigned char icmpCode = 0)
{
    Bytes datagram(headerLength, 0);
    datagram[0] = static_cast<unsigned char>(0x40 | headerLength / 4);
    datagram[8] = ttl;
    datagram[9] = IPPROTO_ICMP;
    for (int i = 20; i < headerLength; ++i) {
        datagram[i] = 0x01; // no-operation options
    }
    datagram = Concatenated(datagram, Request(icmpTick));
    datagram[headerLength] = icmpType;
    datagram[headerLength + 1] = icmpCode;
    return datagram;
}

Bytes WithByte(Bytes datagram, size_t offset, unsigned char value)
{
    datagram[offset] = value;
    return datagram;
}

Bytes WithFirstByte(Bytes datagram, unsigned char first) { return WithByte(std::move(datagram), 0, first); }

enum class Sum { Right, Wrong };

struct ReplyCase {
    const char* name;
    Bytes datagram;
    int result; // what recvfrom reports; SOCKET_ERROR after writing the datagram anyway
    bool received;
    bool counts;
    unsigned char ttl;
    DWORD echoedTick;
    std::string printed;
    int error = WSAECONNRESET; // the error code of a failed receive
    Sum sum = Sum::Right;      // the ICMP checksum over the bytes that the sender sent
    const char* from = kHost;
};

bool IsCut(const ReplyCase& reply) { return reply.result == SOCKET_ERROR && reply.error == WSAEMSGSIZE; }

// A receive that fails only because the datagram was longer than the buffer has written the buffer
// and the sender, as one that succeeds.
bool WritesTheSender(const ReplyCase& reply) { return reply.result != SOCKET_ERROR || IsCut(reply); }

// The datagram with the checksum that its sender computed over the ICMP message it sent: as many bytes as
// the count says (the whole datagram when it was cut), behind the header length that byte 0 gives.
Bytes AsSent(const ReplyCase& reply)
{
    Bytes datagram = reply.datagram;
    const int sent =
        IsCut(reply) || reply.result == SOCKET_ERROR ? static_cast<int>(datagram.size()) : reply.result;
    const int headerLength = datagram.empty() ? 0 : (datagram[0] & 0x0F) * 4;
    if (headerLength < 20 || sent < headerLength + 4) {
        return datagram;
    }
    unsigned char* icmp = datagram.data() + headerLength;
    icmp[2] = icmp[3] = 0;
    const unsigned short checksum = InternetChecksum(icmp, sent - headerLength);
    std::memcpy(icmp + 2, &checksum, 2);
    icmp[3] ^= reply.sum == Sum::Wrong ? 0x01 : 0;
    return datagram;
}

const Bytes kEcho = Datagram(20, 128, kSentTick);
const Bytes kCutDatagram = Concatenated(kEcho, Bytes(400 - 68, 0xCD));

const ReplyCase kReplies[] = {
    {"WholeEcho", kEcho, 68, true, true, 128, kSentTick, ""},
    // The ICMP message begins where the header length says; the TTL stays at byte 8.
    {"FourBytesOfOptions", Datagram(24, 57, kSentTick), 72, true, true, 57, kSentTick, ""},
    {"FortyBytesOfOptions", Datagram(60, 58, kSentTick), 108, true, true, 58, kSentTick, ""},
    {"EchoOfTheSecondRequest", Datagram(20, 9, kSecondTick), 68, true, true, 9, kSecondTick, ""},
    // Summed over what the count says: bytes past it are not the message's.
    {"BytesPastTheCountAreNotRead", Concatenated(kEcho, Bytes(8, 0x77)), 68, true, true, 128, kSentTick, ""},
    // Only the whole 48 bytes are an echo: a message cut short (its checksum right over what was sent),
    // one byte short, one byte more, padded to the buffer.
    {"CutShortToFortyBytes", kEcho, 60, true, false, 0, 0, ""},
    {"ThirtySixBytes", kEcho, 36, true, false, 0, 0, ""},
    {"OneByteShort", kEcho, 67, true, false, 0, 0, ""},
    {"FortyBytesOfOptionsOneByteShort", Datagram(60, 58, kSentTick), 107, true, false, 0, 0, ""},
    {"OneByteMore", Concatenated(kEcho, Bytes{0xC3}), 69, true, false, 0, 0, ""},
    {"PaddedToTheBuffer", Concatenated(kEcho, Bytes(324 - 68, 0xAB)), 324, true, false, 0, 0, ""},
    {"WrongChecksum", kEcho, 68, true, false, 0, 0, "", WSAECONNRESET, Sum::Wrong},
    {"WrongChecksumBehindOptions", Datagram(24, 57, kSentTick), 72, true, false, 0, 0, "", WSAECONNRESET,
        Sum::Wrong},
    // Not the host, not a reply, or not this probe's request: every byte from the identifier on counts.
    {"FromAnotherHost", kEcho, 68, true, false, 0, 0, "", WSAECONNRESET, Sum::Right, "198.18.0.4"},
    {"EchoRequest", Datagram(20, 64, kSentTick, 8), 68, true, false, 0, 0, ""},
    {"Unreachable", Datagram(20, 9, kSentTick, 3, 3), 68, true, false, 0, 0, ""},
    {"EchoReplyWithAnotherCode", Datagram(20, 9, kSentTick, 0, 1), 68, true, false, 0, 0, ""},
    {"AnotherIdentifier", WithByte(kEcho, 24, 0x35), 68, true, false, 0, 0, ""},
    {"AnotherSequence", WithByte(kEcho, 27, 0x57), 68, true, false, 0, 0, ""},
    {"SomethingInTheZeroField", WithByte(kEcho, 30, 0x01), 68, true, false, 0, 0, ""},
    // The probe's words with another tick: a reply to another process's request, or an altered tick.
    {"AnotherTick", Datagram(20, 9, kSentTick - 1251), 68, true, false, 0, 0, ""},
    {"AlteredPattern", WithByte(kEcho, 67, 0x00), 68, true, false, 0, 0, ""},
    {"HeaderLengthBelowTwenty", WithFirstByte(kEcho, 0x44), 68, true, false, 0, 0, ""},
    {"HeaderLengthZero", WithFirstByte(kEcho, 0x40), 68, true, false, 0, 0, ""},
    {"HeaderLengthPastTheDatagram", WithFirstByte(kEcho, 0x4F), 68, true, false, 0, 0, ""},
    {"IcmpHeaderOnly", kEcho, 28, true, false, 0, 0, ""},
    {"PartOfAHeader", kEcho, 19, true, false, 0, 0, ""},
    {"EmptyDatagram", {}, 0, true, false, 0, 0, ""},
    {"FailedReceiveReadsNothingItWrote", kEcho, SOCKET_ERROR, false, false, 0, 0,
        "recvfrom() error:10054\r\n"},
    // Longer than the buffer: the receive fails with all 324 bytes written, but such a datagram is no
    // whole echo, whatever its checksum or sender; no line.
    {"LongerThanTheBuffer", kCutDatagram, SOCKET_ERROR, true, false, 0, 0, "", WSAEMSGSIZE},
    {"LongerThanTheBufferWithAWrongChecksum", kCutDatagram, SOCKET_ERROR, true, false, 0, 0, "", WSAEMSGSIZE,
        Sum::Wrong},
    {"OtherFailureWithAFullBufferReadsNothing", kCutDatagram, SOCKET_ERROR, false, false, 0, 0,
        "recvfrom() error:10054\r\n"},
};

// The probe's record after two requests to the host.
SentRequests TwoSent()
{
    SentRequests sent{};
    sent.host.s_addr = fake::net.inetAddr(kHost);
    sent.count = 2;
    const Bytes first = Request(kSentTick);
    const Bytes second = WithByte(WithByte(Request(kSecondTick), 4, 0x35), 6, 0x79);
    std::copy(first.begin(), first.end(), sent.bytes[0]);
    std::copy(second.begin(), second.end(), sent.bytes[1]);
    return sent;
}

TEST_F(EchoTest, OnlyAWholeEchoOfASentRequestCounts)
{
    for (ReplyCase reply : kReplies) {
        SCOPED_TRACE(reply.name);
        SetUp();
        if (reply.echoedTick == kSecondTick) {
            reply.datagram = WithByte(WithByte(reply.datagram, 24, 0x35), 26, 0x79);
        }
        CapturedOutput output;
        bool askedAsTheProbeDoes = false;
        const Bytes datagram = AsSent(reply);
        fake::net.recvFrom = [&](SOCKET, char* buffer, int length, sockaddr_in* from, int* fromLength) {
            askedAsTheProbeDoes = length == kReplyBufferSize && *fromLength == 16 && from->sin_family == 0 &&
                from->sin_addr.s_addr == 0;
            // The whole datagram, whatever the count says: what lies past the count must not be read.
            std::copy_n(datagram.begin(), std::min<size_t>(datagram.size(), length), buffer);
            if (WritesTheSender(reply)) {
                from->sin_family = AF_INET;
                from->sin_addr.s_addr = fake::net.inetAddr(reply.from);
            }
            if (reply.result == SOCKET_ERROR) {
                fake::net.lastError = reply.error;
            }
            return reply.result;
        };
        sockaddr_in source;
        std::memset(&source, 0x5A, sizeof source);

        const EchoReply got = ReceiveEchoReply(kRawSocket, &source, TwoSent());

        EXPECT_TRUE(askedAsTheProbeDoes);
        EXPECT_EQ(got.received, reply.received);
        EXPECT_EQ(got.counts, reply.counts);
        EXPECT_EQ(got.ttl, reply.ttl);
        EXPECT_EQ(got.echoedTick, reply.echoedTick);
        EXPECT_EQ(fake::Dotted(source.sin_addr), WritesTheSender(reply) ? reply.from : "0.0.0.0");
        EXPECT_EQ(output.Text(), reply.printed);
        EXPECT_EQ(fake::net.log, (std::vector<std::string>{"recvfrom(100,324,0,16)"}));
    }
}

} // namespace
