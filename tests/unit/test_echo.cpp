// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

#include "captured_output.h"
#include "fake_net.h"
#include "probe/echo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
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
        sentFrom.clear();
        fake::net.sendTo = [this](SOCKET, const unsigned char* data, int length, const sockaddr_in&) {
            sentFrom.push_back(data);
            sent.emplace_back(data, data + length);
            return length;
        };
    }

    // Sends one request to 127.0.0.1 with the clock at `tick`.
    void SendAt(DWORD tick)
    {
        fake::net.tick = tick;
        const sockaddr_in destination = Destination("127.0.0.1");
        SendEchoRequest(kRawSocket, &destination);
    }

    std::vector<Bytes> sent;
    std::vector<const unsigned char*> sentFrom;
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
        const EchoStamp stamp = SendEchoRequest(kRawSocket, &destination);

        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0], Concatenated(request.head, Pattern()));
        EXPECT_TRUE(ChecksumVerifies(sent[0]));
        // Sent straight from the module's record, which holds the same bytes afterwards.
        EXPECT_EQ(sentFrom[0], EchoRequest);
        EXPECT_EQ(Bytes(EchoRequest, EchoRequest + kEchoRequestSize), sent[0]);
        // The counters are full 32-bit values: only the stored words wrap.
        EXPECT_EQ(EchoIdentifierCounter, request.number);
        EXPECT_EQ(EchoSequenceCounter, request.number);
        // The words that went out, as a reply carries them back.
        EXPECT_EQ(stamp.identifier, request.head[4] | request.head[5] << 8);
        EXPECT_EQ(stamp.sequence, request.head[6] | request.head[7] << 8);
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

TEST_F(EchoTest, ConcurrentProbesEachSendAWholeRequestOfTheirOwn)
{
    // The fake is touched only from inside the send, so the lock under test also keeps it consistent.
    constexpr int kThreads = 4;
    constexpr int kSendsEach = 500;
    std::vector<unsigned> identifiers;
    bool recordChangedDuringSend = false;
    fake::net.tickCount = [] { return ++fake::net.tick; };
    fake::net.sendTo = [&](SOCKET, const unsigned char* data, int length, const sockaddr_in&) {
        const Bytes before(data, data + length);
        std::this_thread::yield();
        recordChangedDuringSend |= Bytes(data, data + length) != before || !ChecksumVerifies(before) ||
            before[4] != before[6] || before[5] != before[7];
        identifiers.push_back(before[4] | before[5] << 8);
        return length;
    };
    const sockaddr_in destination = Destination("127.0.0.1");
    std::vector<std::thread> probes;
    for (int t = 0; t < kThreads; ++t) {
        probes.emplace_back([&] {
            for (int i = 0; i < kSendsEach; ++i) {
                SendEchoRequest(kRawSocket, &destination);
            }
        });
    }
    for (auto& probe : probes) {
        probe.join();
    }

    EXPECT_FALSE(recordChangedDuringSend);
    std::sort(identifiers.begin(), identifiers.end());
    std::vector<unsigned> expected(kThreads * kSendsEach);
    std::iota(expected.begin(), expected.end(), 1u);
    EXPECT_EQ(identifiers, expected);
    EXPECT_EQ(EchoIdentifierCounter, unsigned{kThreads * kSendsEach});
}

// A datagram as the raw socket delivers it: an IPv4 header of `headerLength` bytes, then an ICMP
// message with the words 0x1234 and 0x5678, whose bytes 12-15 are `icmpTick`.
Bytes Datagram(int headerLength, unsigned char ttl, DWORD icmpTick, unsigned char icmpType = 0,
    unsigned char icmpCode = 0)
{
    Bytes datagram(headerLength + kEchoRequestSize, 0);
    datagram[0] = static_cast<unsigned char>(0x40 | headerLength / 4);
    datagram[8] = ttl;
    datagram[9] = IPPROTO_ICMP;
    for (int i = 20; i < headerLength; ++i) {
        datagram[i] = 0x01; // no-operation options
    }
    unsigned char* icmp = datagram.data() + headerLength;
    icmp[0] = icmpType;
    icmp[1] = icmpCode;
    std::memcpy(icmp + 4, "\x34\x12\x78\x56", 4);
    std::memcpy(icmp + 8, "\x77\x77\x77\x77", 4);
    for (int i = 0; i < 4; ++i) {
        icmp[12 + i] = static_cast<unsigned char>(icmpTick >> (8 * i));
    }
    return datagram;
}

Bytes WithFirstByte(Bytes datagram, unsigned char first)
{
    datagram[0] = first;
    return datagram;
}

enum class Sum { Right, Wrong };

struct ReplyCase {
    const char* name;
    Bytes datagram;
    int result; // what recvfrom reports; SOCKET_ERROR after writing the datagram anyway
    bool received;
    bool echoReply;
    unsigned char ttl;
    DWORD echoedTick;
    std::string printed;
    int error = WSAECONNRESET; // the error code of a failed receive
    Sum sum = Sum::Right;      // the ICMP checksum over the bytes that the sender sent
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

const ReplyCase kReplies[] = {
    {"EchoReply", Datagram(20, 128, 0x89abcdef), 68, true, true, 128, 0x89abcdef, ""},
    // The ICMP message begins where the header length says; the TTL stays at byte 8.
    {"FourBytesOfOptions", Datagram(24, 57, 0x11111111), 72, true, true, 57, 0x11111111, ""},
    {"FortyBytesOfOptions", Datagram(60, 58, 0x22222222), 108, true, true, 58, 0x22222222, ""},
    {"FortyBytesOfOptionsAndJustTheTick", Datagram(60, 58, 0x22222222), 76, true, true, 58, 0x22222222, ""},
    {"FortyBytesOfOptionsOneByteShort", Datagram(60, 58, 0x22222222), 75, true, false, 0, 0, ""},
    {"ThirtySixBytesHoldEveryField", Datagram(20, 33, 0x00c0ffee), 36, true, true, 33, 0x00c0ffee, ""},
    {"FullBufferIsRead", Concatenated(Datagram(20, 1, 0xfeedf00d), Bytes(324 - 68, 0xAB)), 324, true, true, 1,
        0xfeedf00d, ""},
    // The checksum covers the whole ICMP message as received, an odd last byte as a word's high byte on
    // the wire.
    {"WrongChecksumIsNoReply", Datagram(20, 128, 0x89abcdef), 68, true, false, 0, 0, "", WSAECONNRESET,
        Sum::Wrong},
    {"WrongChecksumBehindOptionsIsNoReply", Datagram(24, 57, 0x11111111), 72, true, false, 0, 0, "",
        WSAECONNRESET, Sum::Wrong},
    {"OddLengthMessage", Concatenated(Datagram(20, 5, 0x0a0b0c0d), Bytes{0xC3}), 69, true, true, 5,
        0x0a0b0c0d, ""},
    {"OddLengthMessageWithAWrongChecksum", Concatenated(Datagram(20, 5, 0x0a0b0c0d), Bytes{0xC3}), 69, true,
        false, 0, 0, "", WSAECONNRESET, Sum::Wrong},
    // Summed over what the count says: bytes past it are not the message's.
    {"ChecksumOverTheCountOnly", Concatenated(Datagram(20, 5, 0x0a0b0c0d), Bytes(8, 0x77)), 68, true, true, 5,
        0x0a0b0c0d, ""},
    {"EchoRequestIsNoReply", Datagram(20, 64, 0x01020304, 8), 68, true, false, 0, 0, ""},
    {"UnreachableIsNoReply", Datagram(20, 9, 0x01020304, 3, 3), 68, true, false, 0, 0, ""},
    {"EchoReplyWithAnotherCodeIsNoReply", Datagram(20, 9, 0x01020304, 0, 1), 68, true, false, 0, 0, ""},
    {"HeaderLengthBelowTwenty", WithFirstByte(Datagram(20, 9, 0x01020304), 0x44), 68, true, false, 0, 0, ""},
    {"HeaderLengthZero", WithFirstByte(Datagram(20, 9, 0x01020304), 0x40), 68, true, false, 0, 0, ""},
    {"HeaderLengthPastTheDatagram", WithFirstByte(Datagram(20, 9, 0x01020304), 0x4F), 68, true, false, 0, 0,
        ""},
    {"ShortDatagramReadsNothing", Datagram(20, 200, 0x01020304), 35, true, false, 0, 0, ""},
    {"IcmpHeaderOnlyReadsNothing", Datagram(20, 200, 0x01020304), 28, true, false, 0, 0, ""},
    {"PartOfAHeaderReadsNothing", Datagram(20, 200, 0x01020304), 19, true, false, 0, 0, ""},
    {"EmptyDatagramReadsNothing", {}, 0, true, false, 0, 0, ""},
    {"FailedReceiveReadsNothingItWrote", Datagram(20, 200, 0x01020304), SOCKET_ERROR, false, false, 0, 0,
        "recvfrom() error:10054\r\n"},
    // A longer datagram arrives cut to the buffer: the receive fails, but all 324 bytes were written. Its
    // line is the probe's to print, if it takes it as the reply; its checksum covers bytes that did not
    // arrive and is not checked.
    {"TruncatedDatagramIsReadAsAnyOther", Concatenated(Datagram(20, 77, 0x0badcafe), Bytes(400 - 68, 0xCD)),
        SOCKET_ERROR, true, true, 77, 0x0badcafe, "", WSAEMSGSIZE},
    {"TruncatedDatagramWithAWrongChecksumIsReadAsAnyOther",
        Concatenated(Datagram(20, 77, 0x0badcafe), Bytes(400 - 68, 0xCD)), SOCKET_ERROR, true, true, 77,
        0x0badcafe, "", WSAEMSGSIZE, Sum::Wrong},
    {"TruncatedEchoRequestIsNoReply", Concatenated(Datagram(20, 77, 0x0badcafe, 8), Bytes(400 - 68, 0xCD)),
        SOCKET_ERROR, true, false, 0, 0, "", WSAEMSGSIZE},
    {"OtherFailureWithAFullBufferReadsNothing",
        Concatenated(Datagram(20, 77, 0x0badcafe), Bytes(400 - 68, 0xCD)), SOCKET_ERROR, false, false, 0, 0,
        "recvfrom() error:10054\r\n"},
};

TEST_F(EchoTest, ReceiveReadsTheEchoReplyBehindItsHeader)
{
    for (const ReplyCase& reply : kReplies) {
        SCOPED_TRACE(reply.name);
        SetUp();
        CapturedOutput output;
        bool zeroedBeforehand = false;
        const Bytes datagram = AsSent(reply);
        fake::net.recvFrom = [&](SOCKET, char* buffer, int length, sockaddr_in* from, int* fromLength) {
            zeroedBeforehand = length == kReplyBufferSize &&
                std::all_of(buffer, buffer + length, [](char c) { return c == 0; }) && *fromLength == 16 &&
                from->sin_family == 0 && from->sin_addr.s_addr == 0;
            // The whole datagram, whatever the count says: what lies past the count must not be read.
            std::copy_n(datagram.begin(), std::min<size_t>(datagram.size(), length), buffer);
            if (WritesTheSender(reply)) {
                from->sin_family = AF_INET;
                from->sin_addr.s_addr = fake::net.inetAddr("198.18.0.3");
            }
            if (reply.result == SOCKET_ERROR) {
                fake::net.lastError = reply.error;
            }
            return reply.result;
        };
        sockaddr_in source;
        std::memset(&source, 0x5A, sizeof source);

        const EchoReply got = ReceiveEchoReply(kRawSocket, &source);

        EXPECT_TRUE(zeroedBeforehand);
        EXPECT_EQ(got.received, reply.received);
        EXPECT_EQ(got.cut, IsCut(reply));
        EXPECT_EQ(got.echoReply, reply.echoReply);
        EXPECT_EQ(got.ttl, reply.ttl);
        EXPECT_EQ(got.echoedTick, reply.echoedTick);
        EXPECT_EQ(got.stamp.identifier, reply.echoReply ? 0x1234 : 0);
        EXPECT_EQ(got.stamp.sequence, reply.echoReply ? 0x5678 : 0);
        EXPECT_EQ(fake::Dotted(source.sin_addr), WritesTheSender(reply) ? "198.18.0.3" : "0.0.0.0");
        EXPECT_EQ(output.Text(), reply.printed);
        EXPECT_EQ(fake::net.log, (std::vector<std::string>{"recvfrom(100,324,0,16)"}));
    }
}

} // namespace
