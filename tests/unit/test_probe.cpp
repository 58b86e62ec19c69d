// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

#include "captured_output.h"
#include "fake_net.h"
#include "probe/echo.h"
#include "probe/probe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr SOCKET kRawSocket = 100;
constexpr DWORD kWaitMs = 5000;
constexpr const char* kHost = "198.18.0.2";
constexpr const char* kStranger = "198.18.0.3";

// One datagram that the raw socket delivers: by default the echo reply to the attempt's own request.
struct Datagram {
    DWORD afterMs = 0; // clock advance since the send or the datagram before; beyond the wait it never comes
    int echoOf = 0;    // the request (1-based, of this probe) whose words and tick it carries; 0 = the latest
    int identifier = -1; // words other than the request's (-1: the request's)
    int sequence = -1;
    unsigned char type = 0;
    unsigned char code = 0;
    int headerLength = 20; // bytes of IPv4 header in front of the ICMP message, options after byte 20
    int headerWords = -1;  // the header length field, when it does not tell the truth
    int length = -1;       // bytes delivered (-1: the whole datagram)
    DWORD tickAhead = 0;   // added to the echoed tick
    bool receiveFails = false;
    const char* sender = kHost;
    unsigned char ttl = 64;
    bool damaged = false; // its ICMP checksum wrong
    int padTo = 0;        // the host padded the reply's data to this datagram length; past 324 it is cut
    int alter = -1;       // this byte of the ICMP message changed by the host, its checksum made anew
};

// What happens in one attempt: the datagrams that arrive, in order, and what a wait finds after them.
struct Step {
    std::vector<Datagram> arrivals;
    enum End { TimeOut, WaitFails } end = TimeOut;
    int sendError = 0; // the send fails with this code
};

Step ReplyAfter(DWORD ms) { return Step{{Datagram{.afterMs = ms}}}; }
Step TimeOut() { return Step{}; }
Step WaitFails() { return Step{{}, Step::WaitFails}; }

// Replies to other programs' requests, from the host and from another, each `everyMs` after the one before.
std::vector<Datagram> ForeignReplies(int count, DWORD everyMs)
{
    std::vector<Datagram> foreign;
    for (int i = 0; i < count; ++i) {
        foreign.push_back(Datagram{.afterMs = everyMs,
            .identifier = 0x4242 + i,
            .sequence = 7,
            .sender = i % 2 ? kHost : kStranger});
    }
    return foreign;
}

std::vector<Datagram> Then(std::vector<Datagram> first, const Datagram& last)
{
    first.push_back(last);
    return first;
}

struct Course {
    const char* name;
    std::vector<Step> steps; // one per request that the probe must send, no more
    int result;
    std::string output;
    const char* host = kHost;
    DWORD startTick = 100000;
    int socketError = 0;         // socket() fails with this code
    int closeError = 0;          // closesocket() fails with this code
    unsigned requestsBefore = 0; // requests that earlier probes of the process sent
};

const std::string kPinging = "\r\nPinging 198.18.0.2 with 32 bytes of data:\r\n";

std::string ReplyLine(const char* from, long ms, int ttl)
{
    return "\r\nReply from " + std::string(from) + ": bytes=32 time=" + std::to_string(ms) +
        "ms TTL=" + std::to_string(ttl);
}

const std::string kTimeOutLine = "\r\nRequest time out";

// The two codes that the logic tells apart are the platform's own (errno values on POSIX).
const std::string kNotSocket = std::to_string(WSAENOTSOCK);
const std::string kRefused = std::to_string(WSAEACCES);

const Course kCourses[] = {
    {"FastFirstReply", {ReplyAfter(15)}, 1, kPinging + ReplyLine(kHost, 15, 64) + "\r\n"},
    {"JustUnderTheLimitEndsTheAttempts", {ReplyAfter(999)}, 1, kPinging + ReplyLine(kHost, 999, 64) + "\r\n"},
    {"SilentHostPasses", {TimeOut()}, 1, kPinging + kTimeOutLine + "\r\n"},
    {"ExactlyTheLimitThreeTimes", {ReplyAfter(1000), ReplyAfter(1000), ReplyAfter(1000)}, 1,
        kPinging + ReplyLine(kHost, 1000, 64) + ReplyLine(kHost, 1000, 64) + ReplyLine(kHost, 1000, 64) +
            "\r\n"},
    {"ExactlyTheLimitThenSilence", {ReplyAfter(1000), TimeOut()}, 1,
        kPinging + ReplyLine(kHost, 1000, 64) + kTimeOutLine + "\r\n"},
    {"SlowThenSilence", {ReplyAfter(1500), TimeOut()}, 0,
        kPinging + ReplyLine(kHost, 1500, 64) + kTimeOutLine + "\r\n"},
    {"JustOverTheLimitThenSilence", {ReplyAfter(1001), TimeOut()}, 0,
        kPinging + ReplyLine(kHost, 1001, 64) + kTimeOutLine + "\r\n"},
    {"SlowSlowFast", {ReplyAfter(1500), ReplyAfter(1200), ReplyAfter(800)}, 1,
        kPinging + ReplyLine(kHost, 1500, 64) + ReplyLine(kHost, 1200, 64) + ReplyLine(kHost, 800, 64) +
            "\r\n"},
    {"ThreeSlowRepliesAndNoFourthRequest", {ReplyAfter(1500), ReplyAfter(1200), ReplyAfter(1100)}, 0,
        kPinging + ReplyLine(kHost, 1500, 64) + ReplyLine(kHost, 1200, 64) + ReplyLine(kHost, 1100, 64) +
            "\r\n"},
    {"SlowSlowThenExactlyTheLimit", {ReplyAfter(1001), ReplyAfter(1001), ReplyAfter(1000)}, 1,
        kPinging + ReplyLine(kHost, 1001, 64) + ReplyLine(kHost, 1001, 64) + ReplyLine(kHost, 1000, 64) +
            "\r\n"},
    {"FirstWaitFails", {WaitFails()}, 1, kPinging + "select() error:" + kNotSocket + "\r\n\r\n"},
    {"WaitFailsAfterASlowReplyContinuesItsLine", {ReplyAfter(1500), WaitFails()}, 0,
        kPinging + ReplyLine(kHost, 1500, 64) + "select() error:" + kNotSocket + "\r\n\r\n"},
    {"FailedSendStillWaits", {Step{{}, Step::TimeOut, WSAEHOSTUNREACH}}, 1,
        kPinging + "sendto() error:10065\r\n" + kTimeOutLine + "\r\n"},
    {"FailedSendAnsweredAnyway",
        {Step{{Datagram{.afterMs = 1500}}, Step::TimeOut, WSAENOBUFS}, ReplyAfter(20)}, 1,
        kPinging + "sendto() error:10055\r\n" + ReplyLine(kHost, 1500, 64) + ReplyLine(kHost, 20, 64) +
            "\r\n"},
    {"HostNotFound", {}, 0, "Host not found: no.such.host\r\n", "no.such.host"},
    {"NameResolvesToItsFirstAddress", {ReplyAfter(3)}, 1,
        "\r\nPinging 198.18.0.2 with 32 bytes of data:\r\n" + ReplyLine(kHost, 3, 64) + "\r\n", "peer.test"},
    {"DottedHostIsPrintedAsResolved", {ReplyAfter(3)}, 1, kPinging + ReplyLine(kHost, 3, 64) + "\r\n",
        "198.018.000.002"},
    {"RawSocketRefusedToAStandardUserPasses", {}, 1, "socket() error:" + kRefused + "\r\n", kHost, 100000,
        WSAEACCES},
    {"RawSocketFailsOtherwise", {}, 0, "socket() error:10093\r\n", kHost, 100000, WSANOTINITIALISED},
    {"CloseFailsAfterAFastReply", {ReplyAfter(15)}, 0,
        kPinging + ReplyLine(kHost, 15, 64) + "\r\nclosesocket() error:" + kNotSocket + "\r\n", kHost, 100000,
        0, WSAENOTSOCK},
    {"TickCountWrapsBetweenSendAndReply", {ReplyAfter(800)}, 1, kPinging + ReplyLine(kHost, 800, 64) + "\r\n",
        kHost, 0xFFFFFFFFu - 299},
    {"TickCountWrapsAcrossSlowAttempts", {ReplyAfter(1500), ReplyAfter(1100), ReplyAfter(1001)}, 0,
        kPinging + ReplyLine(kHost, 1500, 64) + ReplyLine(kHost, 1100, 64) + ReplyLine(kHost, 1001, 64) +
            "\r\n",
        kHost, 0xFFFFFFFFu - 2000},
    // The deadline holds across the wrap too: a flood from 300 ms before it to past it.
    {"DeadlineAcrossTheWrap", {Step{ForeignReplies(20, 400)}}, 1, kPinging + kTimeOutLine + "\r\n", kHost,
        0xFFFFFFFFu - 300},
    // The late reply to request 1 arrives 100 ms into attempt 2, whose request went out at 1500.
    {"LateReplyToAnEarlierRequestIsTimedFromItsOwnTick",
        {ReplyAfter(1500), Step{{Datagram{.afterMs = 100, .echoOf = 1}}}, ReplyAfter(40)}, 1,
        kPinging + ReplyLine(kHost, 1500, 64) + ReplyLine(kHost, 1600, 64) + ReplyLine(kHost, 40, 64) +
            "\r\n"},
    {"FailedReceiveCountsAsFast", {Step{{Datagram{.afterMs = 1500, .receiveFails = true}}}}, 1,
        kPinging + "recvfrom() error:10054\r\n" + ReplyLine("0.0.0.0", 0, 0) + "\r\n"},
    {"FailedReceiveAfterASlowReplyEndsTheAttempts",
        {ReplyAfter(1500), Step{{Datagram{.afterMs = 2000, .receiveFails = true}}}}, 1,
        kPinging + ReplyLine(kHost, 1500, 64) + "recvfrom() error:10054\r\n" + ReplyLine("0.0.0.0", 0, 0) +
            "\r\n"},
    {"FailedReceiveAfterForeignDatagrams",
        {Step{Then(ForeignReplies(2, 10), Datagram{.afterMs = 5, .receiveFails = true})}}, 1,
        kPinging + "recvfrom() error:10054\r\n" + ReplyLine("0.0.0.0", 0, 0) + "\r\n"},
    // The probe's words from another host: its reply to another process's probe, whose counters run as
    // this one's.
    {"ReplyFromAnotherHostWithTheProbesWords",
        {Step{{Datagram{.afterMs = 7, .sender = kStranger, .ttl = 128}, Datagram{.afterMs = 3, .ttl = 99}}}},
        1, kPinging + ReplyLine(kHost, 10, 99) + "\r\n"},
    // On loopback the raw socket reads the request first: same words, same tick, type 8.
    {"OwnRequestLoopedBackThenTheReply", {Step{{Datagram{.type = 8}, Datagram{.afterMs = 2, .ttl = 128}}}}, 1,
        kPinging + ReplyLine(kHost, 2, 128) + "\r\n"},
    {"ForeignRepliesThenTheReply", {Step{Then(ForeignReplies(3, 50), Datagram{.afterMs = 20})}}, 1,
        kPinging + ReplyLine(kHost, 170, 64) + "\r\n"},
    {"RightIdentifierWrongSequence",
        {Step{{Datagram{.afterMs = 5, .sequence = 2, .tickAhead = 1}, Datagram{.afterMs = 10}}}}, 1,
        kPinging + ReplyLine(kHost, 15, 64) + "\r\n"},
    {"RightSequenceWrongIdentifier",
        {Step{{Datagram{.afterMs = 5, .identifier = 0x4242, .tickAhead = 1}, Datagram{.afterMs = 10}}}}, 1,
        kPinging + ReplyLine(kHost, 15, 64) + "\r\n"},
    // The previous probe's last request carried 41, and its reply comes late, 3 s old.
    {"ReplyToThePreviousProbesLastRequest",
        {Step{{Datagram{.afterMs = 1, .identifier = 41, .sequence = 41, .tickAhead = 0u - 3000},
            Datagram{.afterMs = 10}}}},
        1, kPinging + ReplyLine(kHost, 11, 64) + "\r\n", kHost, 100000, 0, 0, 41},
    // A destination unreachable: its bytes 4-7 made to carry the request's words, to no avail.
    {"IcmpErrorIsNoReply", {Step{{Datagram{.afterMs = 1, .type = 3, .code = 3}}}}, 1,
        kPinging + kTimeOutLine + "\r\n"},
    // The 65,536th request carries the words 0, which nothing read from a datagram that is no reply may
    // match.
    {"IcmpErrorWhileTheRequestCarriesZero",
        {Step{{Datagram{.afterMs = 1, .type = 3, .code = 3, .tickAhead = 1}, Datagram{.afterMs = 4}}}}, 1,
        kPinging + ReplyLine(kHost, 5, 64) + "\r\n", kHost, 100000, 0, 0, 65535},
    {"EchoReplyWithAnotherCodeIsNoReply", {Step{{Datagram{.afterMs = 1, .code = 1}, Datagram{.afterMs = 4}}}},
        1, kPinging + ReplyLine(kHost, 5, 64) + "\r\n"},
    // A record-route option of 40 bytes: read at fixed offsets, the options would give the tick.
    {"FortyBytesOfOptionsBeforeTheReply", {Step{{Datagram{.afterMs = 12, .headerLength = 60, .ttl = 61}}}}, 1,
        kPinging + ReplyLine(kHost, 12, 61) + "\r\n"},
    {"FourBytesOfOptionsBeforeTheReply", {Step{{Datagram{.afterMs = 12, .headerLength = 24}}}}, 1,
        kPinging + ReplyLine(kHost, 12, 64) + "\r\n"},
    // A well-formed reply behind 16 bytes that claim to be a header: no IPv4 header is that short.
    {"HeaderLengthBelowTwenty",
        {Step{{Datagram{.afterMs = 1, .headerLength = 16}, Datagram{.afterMs = 1, .headerWords = 0},
            Datagram{.afterMs = 3}}}},
        1, kPinging + ReplyLine(kHost, 5, 64) + "\r\n"},
    {"HeaderLengthPastTheDatagram",
        {Step{{Datagram{.afterMs = 1, .headerWords = 15},
            Datagram{.afterMs = 1, .headerWords = 15, .length = 40}, Datagram{.afterMs = 3}}}},
        1, kPinging + ReplyLine(kHost, 5, 64) + "\r\n"},
    {"HeaderLengthThatLeavesNoRoomForTheTick",
        {Step{{Datagram{.afterMs = 1, .headerLength = 24, .length = 24 + 15}, Datagram{.afterMs = 3}}}}, 1,
        kPinging + ReplyLine(kHost, 4, 64) + "\r\n"},
    {"ShortAndTruncatedDatagramsAreSkipped",
        {Step{{Datagram{.afterMs = 1, .length = 0}, Datagram{.afterMs = 1, .length = 19},
            Datagram{.afterMs = 1, .length = 28}, Datagram{.afterMs = 1, .length = 35},
            Datagram{.afterMs = 3}}}},
        1, kPinging + ReplyLine(kHost, 7, 64) + "\r\n"},
    // Cut short, its checksum right over what the host sent: only a whole echo counts.
    {"ThirtySixBytesAreNoReply", {Step{{Datagram{.afterMs = 9, .length = 36}}}}, 1,
        kPinging + kTimeOutLine + "\r\n"},
    {"FortyOfTheFortyEightBytesAreNoReply",
        {Step{{Datagram{.afterMs = 9, .length = 60}, Datagram{.afterMs = 4}}}}, 1,
        kPinging + ReplyLine(kHost, 13, 64) + "\r\n"},
    {"ShortDatagramOnlyTimesOut", {Step{{Datagram{.afterMs = 1500, .length = 28}}}}, 1,
        kPinging + kTimeOutLine + "\r\n"},
    {"ForeignDatagramsOnlyTimeOut", {Step{ForeignReplies(3, 1000)}}, 1, kPinging + kTimeOutLine + "\r\n"},
    // One every 400 ms: the twelfth comes at 4800, the thirteenth would be past the deadline.
    {"FloodPastTheDeadlineTimesOutAtIt", {Step{ForeignReplies(40, 400)}}, 1,
        kPinging + kTimeOutLine + "\r\n"},
    // The last foreign datagram arrives right at the deadline: no further wait.
    {"FloodUpToTheDeadline", {Step{ForeignReplies(10, 500)}}, 1, kPinging + kTimeOutLine + "\r\n"},
    {"FloodAfterASlowReplyStillEndsInTheTimeOut", {ReplyAfter(1500), Step{ForeignReplies(60, 100)}}, 0,
        kPinging + ReplyLine(kHost, 1500, 64) + kTimeOutLine + "\r\n"},
    {"ForeignDatagramsThenTheWaitFails", {Step{ForeignReplies(2, 100), Step::WaitFails}}, 1,
        kPinging + "select() error:" + kNotSocket + "\r\n\r\n"},
    // A reply damaged on the way (its checksum wrong) is skipped like a foreign one, also the host's
    // only one.
    {"DamagedCopyThenTheReply", {Step{{Datagram{.afterMs = 5, .damaged = true}, Datagram{.afterMs = 10}}}}, 1,
        kPinging + ReplyLine(kHost, 15, 64) + "\r\n"},
    {"DamagedOldReplyIsNoSlowReply",
        {Step{{Datagram{.afterMs = 0, .tickAhead = 0u - 2000, .damaged = true}, Datagram{.afterMs = 7}}}}, 1,
        kPinging + ReplyLine(kHost, 7, 64) + "\r\n"},
    {"DamagedRepliesOnlyTimeOut", {Step{{Datagram{.afterMs = 5, .damaged = true}}}}, 1,
        kPinging + kTimeOutLine + "\r\n"},
    // Longer than the request, padded or cut by the buffer: no whole echo, skipped without a line
    // whoever sent it; so are replies with options and a long payload.
    {"PaddedAndCutDatagramsThenTheReply",
        {Step{{Datagram{.afterMs = 3, .identifier = 0x4242, .padTo = 1048},
            Datagram{.afterMs = 3, .sender = kStranger, .padTo = 1048},
            Datagram{.afterMs = 3, .type = 8, .padTo = 400}, Datagram{.afterMs = 1, .padTo = 400},
            Datagram{.afterMs = 1, .padTo = 324}, Datagram{.afterMs = 1, .padTo = 69},
            Datagram{.afterMs = 1, .headerLength = 60, .padTo = 60 + 290}, Datagram{.afterMs = 6}}}},
        1, kPinging + ReplyLine(kHost, 19, 64) + "\r\n"},
    {"OwnReplyCutByTheBufferOnlyTimesOut", {Step{{Datagram{.afterMs = 12, .padTo = 400}}}}, 1,
        kPinging + kTimeOutLine + "\r\n"},
    {"CutWithAWrongChecksum", {Step{{Datagram{.afterMs = 12, .damaged = true, .padTo = 325}}}}, 1,
        kPinging + kTimeOutLine + "\r\n"},
    // Damaged, padded past the buffer and 2 s old: counted, they would refuse a silent host as slow.
    {"DamagedPaddedOldCopiesOnly",
        {Step{{Datagram{.afterMs = 0, .tickAhead = 0u - 2000, .damaged = true, .padTo = 2000},
            Datagram{.afterMs = 100, .tickAhead = 0u - 2000, .damaged = true, .padTo = 2000}}}},
        1, kPinging + kTimeOutLine + "\r\n"},
    // The probe's words with another tick: a reply to an earlier process's request delivered again, or
    // another process's live one (every process counts from 1), or a host that altered the tick; the
    // real reply still counts, and no second request goes out.
    {"ReplayOfAnEarlierProcessesReply",
        {Step{{Datagram{.afterMs = 0, .tickAhead = 0u - 1251}, Datagram{.afterMs = 301}}}}, 1,
        kPinging + ReplyLine(kHost, 301, 64) + "\r\n"},
    {"AnotherProcessesLiveReply", {Step{{Datagram{.afterMs = 2, .tickAhead = 5}, Datagram{.afterMs = 8}}}}, 1,
        kPinging + ReplyLine(kHost, 10, 64) + "\r\n"},
    {"EchoedTickAheadOfTheClockIsNoReply", {Step{{Datagram{.afterMs = 0, .tickAhead = 100}}}}, 1,
        kPinging + kTimeOutLine + "\r\n"},
    // RFC 792: the data comes back unchanged. Any other byte altered, its checksum right: not an echo.
    {"AlteredDataIsNoReply",
        {Step{{Datagram{.afterMs = 1, .alter = 8}, Datagram{.afterMs = 1, .alter = 11},
            Datagram{.afterMs = 1, .alter = 16}, Datagram{.afterMs = 1, .alter = 47},
            Datagram{.afterMs = 1}}}},
        1, kPinging + ReplyLine(kHost, 5, 64) + "\r\n"},
    {"AlteredRepliesOnlyTimeOut", {Step{{Datagram{.afterMs = 1500, .alter = 30}}}}, 1,
        kPinging + kTimeOutLine + "\r\n"},
};

// The same traffic as a ping socket hands it over: the kernel drops malformed datagrams and passes on
// only echo replies that carry its identifier for the socket (the service then puts the probe's back in
// place), without IP options, behind the 20-byte header that the service writes. What it drops only
// delays the next datagram.
bool PingSocketDelivers(const Datagram& d)
{
    return d.type == 0 && d.identifier < 0 && d.headerLength >= 20 && d.headerWords < 0;
}

Datagram AsPingSocketDelivers(Datagram d)
{
    const int options = d.headerLength - 20;
    d.headerLength = 20;
    d.padTo = d.padTo > 0 ? d.padTo - options : 0;
    d.length = d.length >= 0 ? d.length - options : -1;
    return d;
}

Course AsPingSocketSees(Course course)
{
    for (Step& step : course.steps) {
        std::vector<Datagram> delivered;
        DWORD dropped = 0;
        for (const Datagram& d : step.arrivals) {
            if (PingSocketDelivers(d)) {
                delivered.push_back(AsPingSocketDelivers(d));
                delivered.back().afterMs += dropped;
                dropped = 0;
            } else {
                dropped += d.afterMs;
            }
        }
        step.arrivals = delivered;
    }
    return course;
}

class ProbeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        EchoIdentifierCounter = 0;
        EchoSequenceCounter = 0;
        ForgetCalls();
    }

    // A fresh fake and record of requests; the counters carry on.
    void ForgetCalls()
    {
        fake::Reset();
        sentTicks.clear();
        sentIdentifiers.clear();
        sentSequences.clear();
        waits.clear();
        arrived = 0;
        arrival = nullptr;
    }

    // Scripts the fake with `course`: every request and wait beyond its steps fails the test.
    void Script(const Course& course)
    {
        fake::net.tick = course.startTick;
        fake::net.getHostByName = [](const char* name) {
            return std::strcmp(name, "peer.test") == 0 ? fake::HostEntry(kHost, "198.18.0.9")
                                                       : fake::HostEntry(name);
        };
        if (course.socketError != 0) {
            fake::net.openSocket = [error = course.socketError](int, int, int) {
                fake::net.lastError = error;
                return INVALID_SOCKET;
            };
        }
        if (course.closeError != 0) {
            fake::net.closeSocket = [error = course.closeError](SOCKET) {
                fake::net.lastError = error;
                return SOCKET_ERROR;
            };
        }
        fake::net.sendTo = [this, &course](
                               SOCKET, const unsigned char* data, int length, const sockaddr_in&) {
            sentTicks.push_back(data[12] | data[13] << 8 | data[14] << 16 | DWORD(data[15]) << 24);
            sentIdentifiers.push_back(data[4] | data[5] << 8);
            sentSequences.push_back(data[6] | data[7] << 8);
            arrived = 0;
            const size_t attempt = sentTicks.size() - 1;
            if (attempt >= course.steps.size()) {
                ADD_FAILURE() << "request " << attempt + 1 << " was not expected";
                return length;
            }
            const int error = course.steps[attempt].sendError;
            fake::net.lastError = error;
            return error != 0 ? SOCKET_ERROR : length;
        };
        fake::net.waitReadable = [this, &course](SOCKET socket, DWORD limitMs) {
            EXPECT_EQ(socket, kRawSocket);
            waits.push_back(Wait{sentTicks.size(), fake::net.tick - sentTicks.back(), limitMs});
            const size_t attempt = sentTicks.size() - 1;
            if (attempt >= course.steps.size()) {
                return 0;
            }
            const Step& step = course.steps[attempt];
            if (arrived < step.arrivals.size() && step.arrivals[arrived].afterMs <= limitMs) {
                arrival = &step.arrivals[arrived++];
                fake::net.tick += arrival->afterMs;
                return 1;
            }
            if (step.end == Step::WaitFails) {
                fake::net.lastError = WSAENOTSOCK;
                return SOCKET_ERROR;
            }
            fake::net.tick += limitMs;
            return 0;
        };
        fake::net.recvFrom = [this](SOCKET, char* buffer, int length, sockaddr_in* from, int*) {
            return Deliver(reinterpret_cast<unsigned char*>(buffer), length, from);
        };
    }

    // Writes the datagram whose arrival the last wait reported.
    int Deliver(unsigned char* buffer, int room, sockaddr_in* from)
    {
        if (arrival == nullptr) {
            ADD_FAILURE() << "receive without a readable socket";
            return SOCKET_ERROR;
        }
        const Datagram d = *arrival;
        arrival = nullptr;
        if (d.receiveFails) {
            fake::net.lastError = WSAECONNRESET;
            return SOCKET_ERROR;
        }
        const size_t request = d.echoOf ? d.echoOf - 1 : sentTicks.size() - 1;
        const int whole = std::max(d.headerLength + kEchoRequestSize, d.padTo);
        std::vector<unsigned char> datagram(whole, 0);
        datagram[0] =
            static_cast<unsigned char>(0x40 | (d.headerWords >= 0 ? d.headerWords : d.headerLength / 4));
        datagram[8] = d.ttl;
        datagram[9] = IPPROTO_ICMP;
        for (int i = 20; i < d.headerLength; ++i) {
            datagram[i] = 0x07; // a record-route option's bytes: at offset 32 they read as 33 hours
        }
        unsigned char* icmp = datagram.data() + d.headerLength;
        icmp[0] = d.type;
        icmp[1] = d.code;
        const unsigned identifier = d.identifier >= 0 ? d.identifier : sentIdentifiers.at(request);
        const unsigned sequence = d.sequence >= 0 ? d.sequence : sentSequences.at(request);
        const DWORD tick = sentTicks.at(request) + d.tickAhead;
        const unsigned char words[] = {static_cast<unsigned char>(identifier),
            static_cast<unsigned char>(identifier >> 8), static_cast<unsigned char>(sequence),
            static_cast<unsigned char>(sequence >> 8)};
        std::memcpy(icmp + 4, words, 4);
        std::memcpy(icmp + 12, &tick, 4);
        for (int i = 0; i < 32; ++i) {
            icmp[16 + i] = static_cast<unsigned char>(0x20 + i);
        }
        for (int i = d.headerLength + kEchoRequestSize; i < whole; ++i) {
            datagram[i] = static_cast<unsigned char>(i * 7);
        }
        if (d.alter >= 0) {
            icmp[d.alter] ^= 0x5A;
        }
        // The checksum that the sender computed over what it sent: a datagram cut short by the count was
        // a shorter one.
        const int sent = std::min(d.length >= 0 ? d.length : whole, whole);
        if (sent >= d.headerLength + 4) {
            const unsigned short checksum = InternetChecksum(icmp, sent - d.headerLength);
            std::memcpy(icmp + 2, &checksum, 2);
            icmp[2] ^= d.damaged ? 0x10 : 0;
        }
        const int delivered = std::min(sent, room);
        std::memcpy(buffer, datagram.data(), delivered);
        from->sin_family = AF_INET;
        from->sin_addr.s_addr = fake::net.inetAddr(d.sender);
        if (sent > room) {
            fake::net.lastError = WSAEMSGSIZE;
            return SOCKET_ERROR;
        }
        return delivered;
    }

    // A wait of the probe: during which request, how long after that request's send, for how long.
    struct Wait {
        size_t request;
        DWORD sinceSendMs;
        DWORD limitMs;
    };

    std::vector<DWORD> sentTicks;
    std::vector<unsigned> sentIdentifiers;
    std::vector<unsigned> sentSequences;
    std::vector<Wait> waits;
    size_t arrived = 0; // datagrams of the current attempt delivered so far
    const Datagram* arrival = nullptr;
};

// Every course gives the same lines and verdict through a raw socket and through a ping socket.
TEST_F(ProbeTest, CoursesYieldTheirVerdictAndPrintTheirLines)
{
    std::vector<std::pair<std::string, Course>> forms;
    for (const Course& course : kCourses) {
        forms.emplace_back(std::string("raw socket: ") + course.name, course);
        forms.emplace_back(std::string("ping socket: ") + course.name, AsPingSocketSees(course));
    }
    for (const auto& [name, course] : forms) {
        SCOPED_TRACE(name);
        SetUp();
        EchoIdentifierCounter = course.requestsBefore;
        EchoSequenceCounter = course.requestsBefore;
        Script(course);
        CapturedOutput output;

        const int result = ProbeHost(course.host);

        EXPECT_EQ(result, course.result);
        EXPECT_EQ(output.Text(), course.output);
        EXPECT_EQ(sentTicks.size(), course.steps.size());
        EXPECT_EQ(fake::Calls("socket("), std::vector<std::string>{"socket(2,3,1)"});
        const size_t closes = course.socketError != 0 ? 0 : 1;
        EXPECT_EQ(fake::Calls("closesocket("), std::vector<std::string>(closes, "closesocket(100)"));
        EXPECT_EQ(fake::Calls("sendto("),
            std::vector<std::string>(course.steps.size(), "sendto(100,48,0,198.18.0.2,16)"));
        // Every wait lasts what is left of its attempt's 5 s, counted from the send: the first one all of it.
        for (const Wait& wait : waits) {
            EXPECT_EQ(wait.sinceSendMs + wait.limitMs, kWaitMs) << "a wait during request " << wait.request;
            EXPECT_GT(wait.limitMs, 0u) << "a wait during request " << wait.request;
        }
        for (size_t request = 1; request <= sentTicks.size(); ++request) {
            EXPECT_TRUE(std::any_of(waits.begin(), waits.end(),
                [request](const Wait& wait) { return wait.request == request && wait.limitMs == kWaitMs; }))
                << "request " << request << " had no full first wait";
        }
        // A time-out comes at the deadline, not later.
        if (course.output.ends_with(kTimeOutLine + "\r\n")) {
            EXPECT_EQ(fake::net.tick - sentTicks.back(), kWaitMs);
        }
    }
}

TEST_F(ProbeTest, CallsFollowTheStepsInOrder)
{
    const Course course{"", {ReplyAfter(1500), ReplyAfter(1200), TimeOut()}, 0, ""};
    Script(course);

    ProbeHost("peer.test");

    EXPECT_EQ(fake::net.log,
        (std::vector<std::string>{
            "socket(2,3,1)",
            "gethostbyname(peer.test)",
            "inet_ntoa(198.18.0.2)",
            "sendto(100,48,0,198.18.0.2,16)",
            "select(1,[100],-,-,5s0us)",
            "recvfrom(100,324,0,16)",
            "inet_ntoa(198.18.0.2)",
            "sendto(100,48,0,198.18.0.2,16)",
            "select(1,[100],-,-,5s0us)",
            "recvfrom(100,324,0,16)",
            "inet_ntoa(198.18.0.2)",
            "sendto(100,48,0,198.18.0.2,16)",
            "select(1,[100],-,-,5s0us)",
            "closesocket(100)",
        }));
}

TEST_F(ProbeTest, RefusedSocketCallsNothingMore)
{
    const Course course{"", {}, 1, "", kHost, 0, WSAEACCES};
    Script(course);

    ProbeHost(kHost);

    EXPECT_EQ(fake::net.log, std::vector<std::string>{"socket(2,3,1)"});
}

TEST_F(ProbeTest, UnknownHostClosesTheSocketAndSendsNothing)
{
    const Course course{"", {}, 0, ""};
    Script(course);

    ProbeHost("no.such.host");

    EXPECT_EQ(fake::net.log,
        (std::vector<std::string>{"socket(2,3,1)", "gethostbyname(no.such.host)", "closesocket(100)"}));
}

TEST_F(ProbeTest, EveryRequestCarriesTheTickOfItsOwnSend)
{
    const Course course{"", {ReplyAfter(1500), ReplyAfter(1200), ReplyAfter(10)}, 1, ""};
    Script(course);

    ProbeHost(kHost);

    EXPECT_EQ(sentTicks, (std::vector<DWORD>{100000, 101500, 102700}));
    EXPECT_EQ(sentIdentifiers, (std::vector<unsigned>{1, 2, 3}));
}

TEST_F(ProbeTest, ProbesInARowContinueTheCounters)
{
    const Course first{"", {ReplyAfter(1500), ReplyAfter(1200), ReplyAfter(10)}, 1, ""};
    Script(first);
    EXPECT_EQ(ProbeHost(kHost), 1);
    const Course second{"", {ReplyAfter(1500), TimeOut()}, 0, ""};
    ForgetCalls();
    Script(second);
    EXPECT_EQ(ProbeHost(kHost), 0);

    EXPECT_EQ(sentIdentifiers, (std::vector<unsigned>{4, 5}));
    EXPECT_EQ(EchoIdentifierCounter, 5u);
    EXPECT_EQ(EchoSequenceCounter, 5u);
}

} // namespace
