// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

// QBL_Connect and QBL_Disconnect on the scripted fake, with the real probe in front: the fake's select
// times out by default, a silent host, which the probe lets through.
#include "Vantoril.h"
#include "captured_output.h"
#include "fake_net.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Calls = std::vector<std::string>;

constexpr const char* kHost = "127.0.0.1";
// Bits above the low 16 are dropped: the connection goes to port 4000.
constexpr int kPort = 4000 + 0x10000 * 3;
// These handles also appear as literals in the expected log lines, such as "sendto(100,..." and
// "connect(101,...", so a change here must be made there too.
constexpr SOCKET kRawSocket = 100;
constexpr SOCKET kStreamSocket = 101;

// The 16 bytes of the destination: family 2, port 4000 in network order, 127.0.0.1, eight zeros.
const std::vector<unsigned char> kDestination = {2, 0, 0x0F, 0xA0, 127, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};

// "加载Winsock失败!" in code page 936, CR LF as the text-mode stream writes it.
const std::string kStartupFailedText = "\xBC\xD3\xD4\xD8Winsock\xCA\xA7\xB0\xDC!\r\n";
// What a probe that gets no answer prints. It is the default output of a path, because a later
// failure in the TCP step adds no text of its own.
const std::string kSilentHostText =
    "\r\nPinging 127.0.0.1 with 32 bytes of data:\r\n\r\nRequest time out\r\n";

// Appends the parts in order into one flat list, so Join({kProbeStartup, {"socket(2,3,1)"}}) gives
// two lines. The order of the parts matters, since the result is compared with the whole log.
Calls Join(std::initializer_list<Calls> parts)
{
    Calls all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// The probe asks for Winsock 1.1 and the connection for 2.2. The version is what tells the two
// start-ups apart, both in the log and in the scripted handler.
const Calls kProbeStartup = {"WSAStartup(0x0101)"};
const Calls kProbeRelease = {"WSACleanup()"};
// The probe between its start-up and its release: raw ICMP socket, name lookup, a 48-byte request,
// a five-second wait, close. Start-up and release stay out of the list because a path whose probe
// start-up fails has no release to expect.
const Calls kSilentProbe = {"socket(2,3,1)", "gethostbyname(127.0.0.1)", "inet_ntoa(127.0.0.1)",
    "sendto(100,48,0,127.0.0.1,16)", "select(1,[100],-,-,5s0us)", "closesocket(100)"};
const Calls kConnectionStartup = {"WSAStartup(0x0202)"};
const Calls kStreamSocketCall = {"socket(2,1,6)"};
const Calls kAttempt = {"inet_addr(127.0.0.1)", "htons(4000)", "connect(101,127.0.0.1:4000,16)"};
// The same log line as kProbeRelease. The two names let an expected list say which start-up is
// being given back.
const Calls kRelease = {"WSACleanup()"};

// One route through QBL_Connect. The defaults describe a system where each step works and a host
// that stays silent, so a case names only what differs. Designated initializers must follow the
// order of these fields.
struct ConnectPath {
    const char* name;
    int startupsBefore = 0; // start-ups held elsewhere in the process
    bool probeStartupFails = false;
    int rawSocketError = 0; // the probe's raw socket fails with this code
    bool connectionStartupFails = false;
    // The low byte is the major version and the high byte the minor: 0x0102 is 2.1 and 0x0201 is
    // 1.2. Both are refused, and the start-up that granted them is still released.
    WORD granted = 0x0202; // what Winsock grants to the request for 2.2
    bool streamSocketFails = false;
    bool connectFails = false;
    int result = 0;
    // Includes startupsBefore. With one held before, a failed probe start-up that adds none and a
    // connection that keeps its own, the count is 2.
    int startupsAtReturn = 0;
    Calls calls;
    std::string output = kSilentHostText;
};

std::ostream& operator<<(std::ostream& out, const ConnectPath& path) { return out << path.name; }

// The cases follow the order in which QBL_Connect can stop, with success last. A start-up that
// failed is never followed by its own WSACleanup. The table must stay below the constants it
// copies, since objects in one source file are initialised in order of definition.
const ConnectPath kConnectPaths[] = {
    {.name = "ProbeStartupFailsAndNothingCarriesTheProbe",
        .probeStartupFails = true,
        .rawSocketError = WSANOTINITIALISED,
        .calls = Join({kProbeStartup, {"socket(2,3,1)"}}),
        .output = kStartupFailedText + "socket() error:10093\r\n"},
    {.name = "ProbeStartupFailsAndAnotherStartupCarriesTheProbe",
        .startupsBefore = 1,
        .probeStartupFails = true,
        .result = static_cast<int>(kStreamSocket),
        .startupsAtReturn = 2,
        .calls = Join({kProbeStartup, kSilentProbe, kConnectionStartup, kStreamSocketCall, kAttempt}),
        .output = kStartupFailedText + kSilentHostText},
    {.name = "ProbeYieldsZero",
        .rawSocketError = WSAENETDOWN,
        .calls = Join({kProbeStartup, {"socket(2,3,1)"}, kProbeRelease}),
        .output = "socket() error:10050\r\n"},
    {.name = "ConnectionStartupFails",
        .connectionStartupFails = true,
        .calls = Join({kProbeStartup, kSilentProbe, kProbeRelease, kConnectionStartup})},
    {.name = "GrantedMinorIsNot2",
        .granted = 0x0102,
        .calls = Join({kProbeStartup, kSilentProbe, kProbeRelease, kConnectionStartup, kRelease})},
    {.name = "GrantedMajorIsNot2",
        .granted = 0x0201,
        .calls = Join({kProbeStartup, kSilentProbe, kProbeRelease, kConnectionStartup, kRelease})},
    {.name = "StreamSocketFails",
        .streamSocketFails = true,
        .calls = Join(
            {kProbeStartup, kSilentProbe, kProbeRelease, kConnectionStartup, kStreamSocketCall, kRelease})},
    {.name = "ConnectFailsAndClosesTheSocket",
        .connectFails = true,
        .calls = Join({kProbeStartup, kSilentProbe, kProbeRelease, kConnectionStartup, kStreamSocketCall,
            kAttempt, {"closesocket(101)"}, kRelease})},
    {.name = "Connected",
        .result = static_cast<int>(kStreamSocket),
        .startupsAtReturn = 1,
        .calls = Join(
            {kProbeStartup, kSilentProbe, kProbeRelease, kConnectionStartup, kStreamSocketCall, kAttempt})},
};

// Runs one path per test. The handlers hold a copy of the path, and the connect handler also
// writes into this fixture, so SetUp has to install fresh ones each time.
class ConnectPathTest : public ::testing::TestWithParam<ConnectPath> {
protected:
    void SetUp() override
    {
        // Reset must come first: it puts the default handlers back and would undo the script.
        fake::Reset();
        Script(GetParam());
    }

    // What connect was given, byte for byte; empty when it was not called.
    std::vector<unsigned char> destination;

private:
    void Script(const ConnectPath& path)
    {
        // Set directly rather than through a start-up call, so the log holds only what QBL_Connect
        // does.
        fake::net.startups = path.startupsBefore;
        fake::net.startup = [path](WORD version, WSADATA* data) {
            *data = WSADATA{};
            // A failing start-up returns its code and, as the expected counts show, leaves the
            // number of start-ups unchanged.
            if (version == 0x0101 && path.probeStartupFails) {
                return WSASYSNOTREADY;
            }
            if (version == 0x0202 && path.connectionStartupFails) {
                return WSAVERNOTSUPPORTED;
            }
            // Only the request for 2.2 gets the scripted grant; the probe's 1.1 is granted as
            // asked, so a refused version always concerns the connection.
            data->wVersion = version == 0x0202 ? path.granted : version;
            data->wHighVersion = 0x0202;
            return 0;
        };
        fake::net.openSocket = [path](int, int type, int) {
            // The socket type separates the probe's socket from the stream socket, which lets
            // either fail alone.
            if (type == SOCK_RAW) {
                fake::net.lastError = path.rawSocketError;
                return path.rawSocketError != 0 ? INVALID_SOCKET : kRawSocket;
            }
            fake::net.lastError = WSAEMFILE;
            return path.streamSocketFails ? INVALID_SOCKET : kStreamSocket;
        };
        fake::net.connect = [this, path](SOCKET, const sockaddr_in& to) {
            const auto* bytes = reinterpret_cast<const unsigned char*>(&to);
            // Copied during the call, because the address belongs to the caller and may be gone
            // when the test compares it.
            destination.assign(bytes, bytes + sizeof to);
            fake::net.lastError = WSAECONNREFUSED;
            return path.connectFails ? SOCKET_ERROR : 0;
        };
    }
};

// Compares the whole log, not just single calls, so an extra, missing or reordered call fails the
// path.
TEST_P(ConnectPathTest, ResultStartupsCallsAndOutput)
{
    const ConnectPath& path = GetParam();
    CapturedOutput output;

    EXPECT_EQ(QBL_Connect(kHost, kPort), path.result);

    EXPECT_EQ(fake::net.startups, path.startupsAtReturn);
    EXPECT_EQ(fake::net.log, path.calls);
    EXPECT_EQ(output.Text(), path.output);
    // Paths that stop before connect leave the destination empty, and comparing it would fail
    // them.
    if (!fake::Calls("connect(").empty()) {
        EXPECT_EQ(destination, kDestination);
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, ConnectPathTest, ::testing::ValuesIn(kConnectPaths),
    [](const auto& info) { return std::string(info.param.name); });

class ConnectTest : public ::testing::Test {
protected:
    void SetUp() override { fake::Reset(); }
};

// The null check comes before the probe, so not even a WSAStartup is logged.
TEST_F(ConnectTest, NullHostReturnsZeroWithoutAnyCallOrOutput)
{
    CapturedOutput output;
    EXPECT_EQ(QBL_Connect(nullptr, kPort), 0);
    EXPECT_TRUE(fake::net.log.empty());
    EXPECT_EQ(fake::net.startups, 0);
    EXPECT_EQ(output.Text(), "");
}

TEST_F(ConnectTest, NameThatIsNotDottedPassesTheProbeButAimsAtInaddrNone)
{
    fake::net.getHostByName = [](const char*) { return fake::HostEntry("127.0.0.1"); };
    fake::net.connect = [](SOCKET, const sockaddr_in& to) {
        // Fails for that one address only, so a result of 0 also shows where the connection was
        // aimed.
        return to.sin_addr.s_addr == INADDR_NONE ? SOCKET_ERROR : 0;
    };
    CapturedOutput output;

    EXPECT_EQ(QBL_Connect("localhost", kPort), 0);
    EXPECT_EQ(fake::Calls("connect("), Calls{"connect(101,255.255.255.255:4000,16)"});
    EXPECT_EQ(fake::net.startups, 0);
    EXPECT_EQ(output.Text(), kSilentHostText);
}

// One call of QBL_Disconnect, made while a single start-up is held. A count of 0 at return means
// it was released, 1 that it was kept.
struct DisconnectCase {
    const char* name;
    int handle;
    int closeError = 0; // closesocket fails with this code
    bool cleanupFails = false;
    int result;
    int startupsAtReturn; // of the one held before the call
    Calls calls;
};

std::ostream& operator<<(std::ostream& out, const DisconnectCase& c) { return out << c.name; }

// WSAENOTSOCK shows that the handle was no connection, so nothing is released; after another close
// error, such as WSAENETDOWN, the release still runs and its result is returned. Handles 0 and
// INVALID_SOCKET, which becomes -1 as an int, are turned away before any call.
const DisconnectCase kDisconnectCases[] = {
    {.name = "ClosesThenReleases",
        .handle = 101,
        .result = 0,
        .startupsAtReturn = 0,
        .calls = {"closesocket(101)", "WSACleanup()"}},
    {.name = "ReleaseFailureIsTheResult",
        .handle = 101,
        .cleanupFails = true,
        .result = SOCKET_ERROR,
        .startupsAtReturn = 1,
        .calls = {"closesocket(101)", "WSACleanup()"}},
    {.name = "CloseFailureStillReleases",
        .handle = 101,
        .closeError = WSAENETDOWN,
        .result = 0,
        .startupsAtReturn = 0,
        .calls = {"closesocket(101)", "WSACleanup()"}},
    {.name = "NotASocketReleasesNothing",
        .handle = 101,
        .closeError = WSAENOTSOCK,
        .result = SOCKET_ERROR,
        .startupsAtReturn = 1,
        .calls = {"closesocket(101)"}},
    {.name = "ZeroTouchesNothing", .handle = 0, .result = SOCKET_ERROR, .startupsAtReturn = 1, .calls = {}},
    {.name = "InvalidSocketTouchesNothing",
        .handle = static_cast<int>(INVALID_SOCKET),
        .result = SOCKET_ERROR,
        .startupsAtReturn = 1,
        .calls = {}},
};

class DisconnectTest : public ::testing::TestWithParam<DisconnectCase> {
protected:
    void SetUp() override { fake::Reset(); }
};

TEST_P(DisconnectTest, ResultStartupsAndCalls)
{
    const DisconnectCase& c = GetParam();
    // Another open connection's start-up, which only a real disconnect may release.
    fake::net.startups = 1;
    // The error code is set before the handler returns, since it is what decides whether a failed
    // close still leads to a release.
    fake::net.closeSocket = [c](SOCKET) {
        fake::net.lastError = c.closeError;
        return c.closeError != 0 ? SOCKET_ERROR : 0;
    };
    if (c.cleanupFails) {
        // Replaced only for this case; a failed clean-up leaves the count at 1.
        fake::net.cleanup = [] { return SOCKET_ERROR; };
    }
    CapturedOutput output;

    EXPECT_EQ(QBL_Disconnect(c.handle), c.result);

    EXPECT_EQ(fake::net.startups, c.startupsAtReturn);
    EXPECT_EQ(fake::net.log, c.calls);
    EXPECT_EQ(output.Text(), "");
}

// The case name becomes the end of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, DisconnectTest, ::testing::ValuesIn(kDisconnectCases),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
