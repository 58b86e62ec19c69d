// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

// QBL_ConnectWithin on the scripted fake, with the real probe in front: the fake's select times out by
// default (a silent host, which the probe lets through after its 5 s), and its connect with a deadline
// never ends by default (a switched-off host), each wait lasting its limit on the fake's clock.
#include "Vantoril.h"
#include "captured_output.h"
#include "fake_net.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Calls = std::vector<std::string>;

constexpr SOCKET kRawSocket = 100;
constexpr SOCKET kStreamSocket = 101;
// Bits above the low 16 are dropped: the connection goes to port 4000.
constexpr int kPort = 4000 + 0x10000 * 3;

const std::string kSilentHostText =
    "\r\nPinging 198.18.0.7 with 32 bytes of data:\r\n\r\nRequest time out\r\n";

Calls Join(std::initializer_list<Calls> parts)
{
    Calls all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

Calls SilentProbe(const char* host)
{
    return {"WSAStartup(0x0101)", "socket(2,3,1)", std::string("gethostbyname(") + host + ")",
        "inet_ntoa(198.18.0.7)", "sendto(100,48,0,198.18.0.7,16)", "select(1,[100],-,-,5s0us)",
        "closesocket(100)", "WSACleanup()"};
}

const Calls kConnectionStartup = {"WSAStartup(0x0202)", "socket(2,1,6)", "htons(4000)"};
const Calls kStart = {"StartConnect(101,198.18.0.7:4000,16)"};
const Calls kClosed = {"closesocket(101)", "WSACleanup()"};

// One way a connect with a deadline goes, scripted on the fake.
struct Course {
    const char* name;
    const char* host = "198.18.0.7";
    unsigned timeoutMs = 2000;
    DWORD tickAtStart = 0;
    int startResult = net::kConnected; // what StartConnect yields
    int startError = 0;
    // What each WaitConnected does in turn: the milliseconds it lasts and what it yields; once the
    // script is done, every later wait lasts its limit and yields kConnectPending.
    std::vector<std::pair<DWORD, int>> waits = {};
    int waitError = 0; // left by a wait that yields SOCKET_ERROR
    bool connected = false;
    int error = 0; // the caller's error code after a 0
    Calls calls = {};
};

std::ostream& operator<<(std::ostream& out, const Course& course) { return out << course.name; }

const Course kCourses[] = {
    {.name = "ConnectedAtOnceToTheAddressTheProbeResolved",
        .connected = true,
        .calls = Join({SilentProbe("198.18.0.7"), kConnectionStartup, kStart})},
    {.name = "NameResolvedByTheProbeConnectsWithoutAnotherLookup",
        .host = "terminal.test",
        .connected = true,
        .calls = Join({SilentProbe("terminal.test"), kConnectionStartup, kStart})},
    {.name = "WokenEarlyWaitsWhatIsLeftOfTheDeadline",
        .startResult = net::kConnectPending,
        .waits = {{300, net::kConnectPending}, {1200, net::kConnectPending}, {10, net::kConnected}},
        .connected = true,
        .calls = Join({SilentProbe("198.18.0.7"), kConnectionStartup, kStart,
            {"WaitConnected(101,2000)", "WaitConnected(101,1700)", "WaitConnected(101,500)"}})},
    {.name = "SwitchedOffHostTimesOutAtTheDeadline",
        .startResult = net::kConnectPending,
        .error = WSAETIMEDOUT,
        .calls = Join({SilentProbe("198.18.0.7"), kConnectionStartup, kStart,
            {"WaitConnected(101,2000)", "LeaveTimedOut()"}, kClosed})},
    {.name = "DeadlineCountsAcrossTheClockWrapping",
        .tickAtStart = 0xFFFFFFFFu - 5000 - 100,
        .startResult = net::kConnectPending,
        .waits = {{1500, net::kConnectPending}},
        .error = WSAETIMEDOUT,
        .calls = Join({SilentProbe("198.18.0.7"), kConnectionStartup, kStart,
            {"WaitConnected(101,2000)", "WaitConnected(101,500)", "LeaveTimedOut()"}, kClosed})},
    {.name = "OneMillisecondStillWaitsOnce",
        .timeoutMs = 1,
        .startResult = net::kConnectPending,
        .error = WSAETIMEDOUT,
        .calls = Join({SilentProbe("198.18.0.7"), kConnectionStartup, kStart,
            {"WaitConnected(101,1)", "LeaveTimedOut()"}, kClosed})},
    {.name = "ZeroWaitsWithoutDeadline",
        .timeoutMs = 0,
        .startResult = net::kConnectPending,
        .waits = {{0xFFFFFFFFu, net::kConnectPending}, {0xFFFFFFFFu, net::kConnectPending},
            {5, net::kConnected}},
        .connected = true,
        .calls = Join({SilentProbe("198.18.0.7"), kConnectionStartup, kStart,
            {"WaitConnected(101,4294967295)", "WaitConnected(101,4294967295)",
                "WaitConnected(101,4294967295)"}})},
    {.name = "RefusedWhileWaitingKeepsTheConnectsCode",
        .startResult = net::kConnectPending,
        .waits = {{1, SOCKET_ERROR}},
        .waitError = WSAECONNREFUSED,
        .error = WSAECONNREFUSED,
        .calls = Join(
            {SilentProbe("198.18.0.7"), kConnectionStartup, kStart, {"WaitConnected(101,2000)"}, kClosed})},
    {.name = "FailedAtOnceKeepsTheConnectsCode",
        .startResult = SOCKET_ERROR,
        .startError = WSAEHOSTUNREACH,
        .error = WSAEHOSTUNREACH,
        .calls = Join({SilentProbe("198.18.0.7"), kConnectionStartup, kStart, kClosed})},
};

class ConnectWithinCourseTest : public ::testing::TestWithParam<Course> {
protected:
    void SetUp() override
    {
        fake::Reset();
        const Course& course = GetParam();
        fake::net.tick = course.tickAtStart;
        // Every name of the course resolves to the one address.
        fake::net.getHostByName = [](const char*) { return fake::HostEntry("198.18.0.7"); };
        fake::net.startConnect = [course](SOCKET, const sockaddr_in&) {
            fake::net.lastError = course.startError;
            return course.startResult;
        };
        fake::net.waitConnected = [this, course](SOCKET, DWORD limitMs) {
            if (waited >= course.waits.size()) {
                fake::net.tick += limitMs;
                return net::kConnectPending;
            }
            const auto [lasts, yields] = course.waits[waited++];
            fake::net.tick += lasts;
            fake::net.lastError = course.waitError;
            return yields;
        };
    }

    size_t waited = 0;
};

TEST_P(ConnectWithinCourseTest, ResultCallsAndError)
{
    const Course& course = GetParam();
    CapturedOutput output;

    const int handle = QBL_ConnectWithin(course.host, kPort, course.timeoutMs);

    EXPECT_EQ(handle, course.connected ? static_cast<int>(kStreamSocket) : 0);
    EXPECT_EQ(fake::net.log, course.calls);
    EXPECT_EQ(fake::net.startups, course.connected ? 1 : 0);
    EXPECT_EQ(output.Text(), kSilentHostText);
    if (!course.connected) {
        EXPECT_EQ(fake::net.lastError, course.error);
    }
}

INSTANTIATE_TEST_SUITE_P(Courses, ConnectWithinCourseTest, ::testing::ValuesIn(kCourses),
    [](const auto& info) { return std::string(info.param.name); });

class ConnectWithinTest : public ::testing::Test {
protected:
    void SetUp() override { fake::Reset(); }
};

TEST_F(ConnectWithinTest, NullHostReturnsZeroWithoutAnyCallOrOutput)
{
    CapturedOutput output;
    EXPECT_EQ(QBL_ConnectWithin(nullptr, kPort, 2000), 0);
    EXPECT_TRUE(fake::net.log.empty());
    EXPECT_EQ(output.Text(), "");
}

// Without rights for a raw socket the probe passes the host before resolving it: the connection resolves
// the name itself, once.
TEST_F(ConnectWithinTest, HostPassedUnjudgedIsResolvedByTheConnection)
{
    fake::net.openSocket = [](int, int type, int) {
        fake::net.lastError = WSAEACCES;
        return type == SOCK_RAW ? INVALID_SOCKET : kStreamSocket;
    };
    fake::net.getHostByName = [](const char*) { return fake::HostEntry("198.18.0.9"); };
    CapturedOutput output;

    EXPECT_EQ(QBL_ConnectWithin("terminal.test", kPort, 2000), static_cast<int>(kStreamSocket));
    EXPECT_EQ(fake::net.log,
        (Calls{"WSAStartup(0x0101)", "socket(2,3,1)", "WSACleanup()", "WSAStartup(0x0202)",
            "gethostbyname(terminal.test)", "socket(2,1,6)", "htons(4000)",
            "StartConnect(101,198.18.0.9:4000,16)"}));
    EXPECT_EQ(fake::net.startups, 1);
}

TEST_F(ConnectWithinTest, HostPassedUnjudgedThatDoesNotResolveIsRefusedAsTheProbeRefusesIt)
{
    fake::net.openSocket = [](int, int type, int) {
        fake::net.lastError = WSAEACCES;
        return type == SOCK_RAW ? INVALID_SOCKET : kStreamSocket;
    };
    fake::net.getHostByName = [](const char*) -> hostent* { return nullptr; };
    CapturedOutput output;

    EXPECT_EQ(QBL_ConnectWithin("no.such.host", kPort, 2000), 0);
    EXPECT_EQ(fake::Calls("StartConnect("), Calls{});
    EXPECT_EQ(fake::net.startups, 0);
#ifndef _WIN32
    EXPECT_EQ(fake::net.lastError, fake::RefusalError(net::Refusal::HostNotFound));
#endif
}

// The probe's refusals and the start-up's failures end as QBL_Connect's do, before any connect.
TEST_F(ConnectWithinTest, ProbeRefusalConnectsNothing)
{
    fake::net.getHostByName = [](const char*) -> hostent* { return nullptr; };
    CapturedOutput output;

    EXPECT_EQ(QBL_ConnectWithin("no.such.host", kPort, 2000), 0);
    EXPECT_EQ(fake::net.log,
        (Calls{"WSAStartup(0x0101)", "socket(2,3,1)", "gethostbyname(no.such.host)", "closesocket(100)",
            "WSACleanup()"}));
    EXPECT_EQ(output.Text(), "Host not found: no.such.host\r\n");
}

TEST_F(ConnectWithinTest, StreamSocketFailureReleasesTheStartup)
{
    fake::net.openSocket = [](int, int type, int) {
        fake::net.lastError = WSAEMFILE;
        return type == SOCK_RAW ? kRawSocket : INVALID_SOCKET;
    };
    CapturedOutput output;

    EXPECT_EQ(QBL_ConnectWithin("127.0.0.1", kPort, 2000), 0);
    EXPECT_EQ(fake::Calls("StartConnect("), Calls{});
    EXPECT_EQ(fake::net.startups, 0);
    EXPECT_EQ(fake::net.log.back(), "WSACleanup()");
}

TEST_F(ConnectWithinTest, StartupGrantingAnotherVersionConnectsNothing)
{
    fake::net.startup = [](WORD version, WSADATA* data) {
        data->wVersion = version == 0x0202 ? 0x0102 : version;
        return 0;
    };
    CapturedOutput output;

    EXPECT_EQ(QBL_ConnectWithin("127.0.0.1", kPort, 2000), 0);
    EXPECT_EQ(fake::Calls("socket(2,1,6)"), Calls{});
    EXPECT_EQ(fake::net.startups, 0);
}

} // namespace
