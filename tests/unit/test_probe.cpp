#include "captured_output.h"
#include "fake_net.h"
#include "probe/echo.h"
#include "probe/probe.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr SOCKET kRawSocket = 100;
constexpr DWORD kWaitMs = 5000;
constexpr const char* kHost = "198.18.0.2";

// What happens in one attempt, from its send to the end of its wait and receive.
struct Step {
    enum Kind { Reply, TimeOut, SelectFails, ReceiveFails, ShortReceive };
    Kind kind = Reply;
    DWORD afterMs = 0; // clock advance between the send and the datagram's arrival
    int echoOf = 0;    // the request (1-based) whose tick the datagram carries; 0 = this one
    const char* sender = kHost;
    unsigned char ttl = 64;
    int sendError = 0; // the send fails with this code
};

Step ReplyAfter(DWORD ms) { return Step{.afterMs = ms}; }
Step TimeOut() { return Step{.kind = Step::TimeOut}; }

struct Course {
    const char* name;
    std::vector<Step> steps; // one per request that the probe must send, no more
    int result;
    std::string output;
    const char* host = kHost;
    DWORD startTick = 100000;
    int socketError = 0; // socket() fails with this code
    int closeError = 0;  // closesocket() fails with this code
};

const std::string kPinging = "\r\nPinging 198.18.0.2 with 32 bytes of data:\r\n";

std::string ReplyLine(const char* from, DWORD ms, int ttl)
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
    {"FirstWaitFails", {Step{.kind = Step::SelectFails}}, 1,
        kPinging + "select() error:" + kNotSocket + "\r\n\r\n"},
    {"WaitFailsAfterASlowReplyContinuesItsLine", {ReplyAfter(1500), Step{.kind = Step::SelectFails}}, 0,
        kPinging + ReplyLine(kHost, 1500, 64) + "select() error:" + kNotSocket + "\r\n\r\n"},
    {"FailedSendStillWaits", {Step{.kind = Step::TimeOut, .sendError = WSAEHOSTUNREACH}}, 1,
        kPinging + "sendto() error:10065\r\n" + kTimeOutLine + "\r\n"},
    {"FailedSendAnsweredAnyway", {Step{.afterMs = 1500, .sendError = WSAENOBUFS}, ReplyAfter(20)}, 1,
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
    // The late reply to request 1 arrives 100 ms into attempt 2, whose request went out at 1500.
    {"LateReplyToAnEarlierRequestIsTimedFromItsOwnTick",
        {ReplyAfter(1500), Step{.afterMs = 100, .echoOf = 1}, ReplyAfter(40)}, 1,
        kPinging + ReplyLine(kHost, 1500, 64) + ReplyLine(kHost, 1600, 64) + ReplyLine(kHost, 40, 64) +
            "\r\n"},
    {"FailedReceiveCountsAsFast", {Step{.kind = Step::ReceiveFails, .afterMs = 1500}}, 1,
        kPinging + "recvfrom() error:10054\r\n" + ReplyLine("0.0.0.0", 0, 0) + "\r\n"},
    {"FailedReceiveAfterASlowReplyEndsTheAttempts",
        {ReplyAfter(1500), Step{.kind = Step::ReceiveFails, .afterMs = 2000}}, 1,
        kPinging + ReplyLine(kHost, 1500, 64) + "recvfrom() error:10054\r\n" + ReplyLine("0.0.0.0", 0, 0) +
            "\r\n"},
    {"ShortReceiveCountsAsFastAndNamesItsSender",
        {Step{.kind = Step::ShortReceive, .afterMs = 1500, .sender = "198.18.0.3", .ttl = 99}}, 1,
        kPinging + ReplyLine("198.18.0.3", 0, 0) + "\r\n"},
    {"DatagramFromAnotherSenderNamesIt", {Step{.afterMs = 7, .sender = "198.18.0.3", .ttl = 128}}, 1,
        kPinging + ReplyLine("198.18.0.3", 7, 128) + "\r\n"},
};

class ProbeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        EchoIdentifierCounter = 1;
        EchoSequenceCounter = 1;
        ForgetCalls();
    }

    // A fresh fake and record of requests; the counters carry on.
    void ForgetCalls()
    {
        fake::Reset();
        sentTicks.clear();
        sentIdentifiers.clear();
        waits = 0;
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
            const size_t attempt = sentTicks.size() - 1;
            if (attempt >= course.steps.size()) {
                ADD_FAILURE() << "request " << attempt + 1 << " was not expected";
                return length;
            }
            const int error = course.steps[attempt].sendError;
            fake::net.lastError = error;
            return error != 0 ? SOCKET_ERROR : length;
        };
        fake::net.select = [this, &course](SOCKET, fd_set* read, timeval* limit) {
            const size_t attempt = waits++;
            // As select does: the set keeps only what is ready and the limit may be consumed, so a
            // probe that does not fill both afresh shows it in the next call.
            fake::KeepOnly(read, INVALID_SOCKET);
            *limit = timeval{0, 1};
            if (attempt >= course.steps.size()) {
                ADD_FAILURE() << "wait " << attempt + 1 << " was not expected";
                return 0;
            }
            const Step& step = course.steps[attempt];
            switch (step.kind) {
            case Step::TimeOut:
                fake::net.tick += kWaitMs;
                return 0;
            case Step::SelectFails:
                fake::net.lastError = WSAENOTSOCK;
                return SOCKET_ERROR;
            default:
                fake::net.tick += step.afterMs;
                arrival = &step;
                fake::KeepOnly(read, kRawSocket);
                return 1;
            }
        };
        fake::net.recvFrom = [this](SOCKET, char* buffer, int, sockaddr_in* from, int*) {
            return Deliver(reinterpret_cast<unsigned char*>(buffer), from);
        };
    }

    // Writes the datagram of the step whose wait found the socket readable.
    int Deliver(unsigned char* buffer, sockaddr_in* from)
    {
        if (arrival == nullptr) {
            ADD_FAILURE() << "receive without a readable socket";
            return SOCKET_ERROR;
        }
        const Step step = *arrival;
        arrival = nullptr;
        // An echo reply: IPv4 header, then the request's ICMP message with type 0.
        std::memset(buffer, 0, 68);
        buffer[0] = 0x45;
        buffer[8] = step.ttl;
        buffer[9] = IPPROTO_ICMP;
        const DWORD tick = sentTicks.at(step.echoOf ? step.echoOf - 1 : sentTicks.size() - 1);
        std::memcpy(buffer + 32, &tick, 4);
        if (step.kind == Step::ReceiveFails) {
            fake::net.lastError = WSAECONNRESET;
            return SOCKET_ERROR;
        }
        from->sin_family = AF_INET;
        from->sin_addr.s_addr = fake::net.inetAddr(step.sender);
        return step.kind == Step::ShortReceive ? 28 : 68;
    }

    std::vector<DWORD> sentTicks;
    std::vector<unsigned> sentIdentifiers;
    size_t waits = 0;
    const Step* arrival = nullptr;
};

TEST_F(ProbeTest, CoursesYieldTheirVerdictAndPrintTheirLines)
{
    for (const Course& course : kCourses) {
        SCOPED_TRACE(course.name);
        SetUp();
        Script(course);
        CapturedOutput output;

        const int result = ProbeHost(course.host);

        EXPECT_EQ(result, course.result);
        EXPECT_EQ(output.Text(), course.output);
        EXPECT_EQ(sentTicks.size(), course.steps.size());
        EXPECT_EQ(waits, course.steps.size());
        EXPECT_EQ(fake::Calls("socket("), std::vector<std::string>{"socket(2,3,1)"});
        const size_t closes = course.socketError != 0 ? 0 : 1;
        EXPECT_EQ(fake::Calls("closesocket("), std::vector<std::string>(closes, "closesocket(100)"));
        EXPECT_EQ(fake::Calls("sendto("),
            std::vector<std::string>(course.steps.size(), "sendto(100,48,0,198.18.0.2,16)"));
        EXPECT_EQ(fake::Calls("select("),
            std::vector<std::string>(course.steps.size(), "select(1,[100],-,-,5s0us)"));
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
    EXPECT_EQ(EchoIdentifierCounter, 6u);
    EXPECT_EQ(EchoSequenceCounter, 6u);
}

} // namespace
