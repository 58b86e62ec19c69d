// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

// Bad input against the built library, one table: each case gives its defined result, does not crash,
// and leaves no start-up, socket or handle (natively: descriptor) behind. Under Windows every case runs
// twice: with no start-up in the process, and under a start-up of the test's own (so that a socket left
// open stays open to be counted, and a start-up released that the library did not own shows as the
// test's own release failing).
//
// Host strings that are not addresses reach the probe's name lookup; those cases run only in the
// network namespace that run_stress.py makes, whose resolver is 127.0.0.1 with nothing listening.
#include "stress_test.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr int kRandomHandle = 0x2B7E1510;
constexpr int kUnchanged = 7; // a size variable's value that a call must not touch
constexpr unsigned kLiveTimeoutMs = 500;
#ifdef _WIN32
constexpr const char* kResolverConfiguration = "Z:\\etc\\resolv.conf";
constexpr bool kLocalhostLookedUpInside = false;
constexpr bool kStartupStates[] = {false, true};
#else
constexpr const char* kResolverConfiguration = "/etc/resolv.conf";
constexpr bool kLocalhostLookedUpInside = true; // without it in the hosts file, the name server is asked
constexpr bool kStartupStates[] = {true};       // no start-up to hold; sockets always count
#endif

// The handles a case may use: a live connection on which 16 bytes wait (under Wine, as on Windows, a
// receive of zero bytes waits for data like any other), and one already disconnected.
struct Handles {
    int live = 0;
    int closed = 0;
};

struct BadInput {
    const char* name;
    int expected;
    std::function<int(const Handles&)> call;
    bool isolated = false; // looks a name up: only where lookups cannot leave the machine
};

const std::string& LongHost()
{
    static const std::string host(64 << 10, '1'); // digits only: 64 KiB, not an address
    return host;
}

int ConnectTo(const char* host, int port)
{
    const int handle = QBL_Connect(host, port);
    if (handle == 0) {
        return 0;
    }
    // A handle is a defined result only if it works: tell the peer its part, then close.
    const bool usable = QBL_Send(handle, "SILENT\n", 7) == 1;
    return QBL_Disconnect(handle) == 0 && usable ? 1 : -1;
}

int Peer() { return dlltest::PeerPort(); }

int RecvInto(int handle, int room)
{
    char buffer[16];
    int size = room;
    const int result = QBL_Recv(handle, buffer, &size);
    return result == 1 && size < 0 ? -1 : result;
}

// Every exported function with one bad handle.
void AddBadHandleCases(std::vector<BadInput>& cases, const char* which, int (*pick)(const Handles&))
{
    static char buffer[16];
    auto named = [which](const char* function) {
        static std::vector<std::string> names; // the table keeps the pointers
        names.push_back(std::string(function) + " of handle " + which);
        return names.back().c_str();
    };
    cases.push_back(
        {named("QBL_Disconnect"), -1, [pick](const Handles& h) { return QBL_Disconnect(pick(h)); }});
    cases.push_back(
        {named("QBL_SetTimeout"), 0, [pick](const Handles& h) { return QBL_SetTimeout(pick(h), 100); }});
    cases.push_back(
        {named("QBL_Send"), 0, [pick](const Handles& h) { return QBL_Send(pick(h), "data", 4); }});
    cases.push_back({named("QBL_Recv"), 0, [pick](const Handles& h) {
                         int size = sizeof buffer;
                         const int result = QBL_Recv(pick(h), buffer, &size);
                         return result == 0 && size != -1 ? 100 : result; // failure leaves -1
                     }});
    cases.push_back({named("QBL_RecvExpectSizeData"), 0,
        [pick](const Handles& h) { return QBL_RecvExpectSizeData(pick(h), buffer, 4); }});
}

std::vector<BadInput> Table()
{
    static char buffer[16];
    std::vector<BadInput> cases = {
        // host strings
        {"null host", 0, [](const Handles&) { return QBL_Connect(nullptr, Peer()); }},
        {"empty host", 0, [](const Handles&) { return ConnectTo("", Peer()); }, true},
        {"64 KiB host", 0, [](const Handles&) { return ConnectTo(LongHost().c_str(), Peer()); }, true},
        {"host with a trailing space", 0, [](const Handles&) { return ConnectTo("127.0.0.1 ", Peer()); },
            true},
        {"host with an invalid octet", 0, [](const Handles&) { return ConnectTo("127.0.0.256", Peer()); },
            true},
        {"host by name: localhost", 0, [](const Handles&) { return ConnectTo("localhost", Peer()); },
            kLocalhostLookedUpInside},
        // ports
        {"port 0", 0, [](const Handles&) { return ConnectTo("127.0.0.1", 0); }},
        {"port 65535", 0, [](const Handles&) { return ConnectTo("127.0.0.1", 65535); }},
        {"port -1", 0, [](const Handles&) { return ConnectTo("127.0.0.1", -1); }},
        {"port 65536 + peer", 1, [](const Handles&) { return ConnectTo("127.0.0.1", 65536 + Peer()); }},
        // lengths, buffers and the size pointer on a live connection
        {"QBL_Send of 0 bytes", 1, [](const Handles& h) { return QBL_Send(h.live, "x", 0); }},
        {"QBL_Send of -1 bytes", 0, [](const Handles& h) { return QBL_Send(h.live, "x", -1); }},
        {"QBL_Send from null", 0, [](const Handles& h) { return QBL_Send(h.live, nullptr, 4); }},
        {"QBL_Recv into room 0", 1, [](const Handles& h) { return RecvInto(h.live, 0); }},
        {"QBL_Recv into room -1", 0, [](const Handles& h) { return RecvInto(h.live, -1); }},
        {"QBL_Recv into null", 0,
            [](const Handles& h) {
                int size = kUnchanged;
                const int result = QBL_Recv(h.live, nullptr, &size);
                return size == kUnchanged ? result : 100; // the size is neither read nor written
            }},
        {"QBL_Recv with null size", 0, [](const Handles& h) { return QBL_Recv(h.live, buffer, nullptr); }},
        {"QBL_RecvExpectSizeData of 0 bytes", 1,
            [](const Handles& h) { return QBL_RecvExpectSizeData(h.live, buffer, 0); }},
        {"QBL_RecvExpectSizeData of -1 bytes", 0,
            [](const Handles& h) { return QBL_RecvExpectSizeData(h.live, buffer, -1); }},
        {"QBL_RecvExpectSizeData into null", 0,
            [](const Handles& h) { return QBL_RecvExpectSizeData(h.live, nullptr, 4); }},
    };
    AddBadHandleCases(cases, "0", [](const Handles&) { return 0; });
    AddBadHandleCases(cases, "-1", [](const Handles&) { return -1; });
    AddBadHandleCases(cases, "closed", [](const Handles& h) { return h.closed; });
    AddBadHandleCases(cases, "random", [](const Handles&) { return kRandomHandle; });
    return cases;
}

// Lookups of names are safe only in the namespace that the runner made: its resolver is 127.0.0.1.
bool LookupsStayInside()
{
    const char* isolated = std::getenv("VANTORIL_ISOLATED_NETNS");
    FILE* file = std::fopen(kResolverConfiguration, "r");
    if (isolated == nullptr || std::strcmp(isolated, "1") != 0 || file == nullptr) {
        if (file) {
            std::fclose(file);
        }
        return false;
    }
    char line[256];
    bool onlyLoopback = true;
    while (std::fgets(line, sizeof line, file)) {
        if (std::strncmp(line, "nameserver", 10) == 0 && !std::strstr(line, "127.0.0.1")) {
            onlyLoopback = false;
        }
    }
    std::fclose(file);
    return onlyLoopback;
}

Handles OpenHandlesFor(const BadInput&)
{
    Handles handles;
    handles.live = stress::ConnectPeer("SEND 16 HOLD");
    if (handles.live != 0) {
        QBL_SetTimeout(handles.live, kLiveTimeoutMs);
    }
    handles.closed = stress::ConnectPeer("SILENT");
    QBL_Disconnect(handles.closed);
    return handles;
}

class BadInputCase : public testing::TestWithParam<BadInput> {
public:
    // Wine makes some handles once per process or thread on first use: before the first count.
    static void SetUpTestSuite()
    {
        Handles handles = OpenHandlesFor(BadInput{});
        QBL_Disconnect(handles.live);
        QBL_Connect("127.0.0.1", dlltest::ClosedPort());
    }
};

TEST_P(BadInputCase, GivesItsResultAndLeavesNothingBehind)
{
    const BadInput& c = GetParam();
    if (c.isolated && !LookupsStayInside()) {
        GTEST_SKIP() << "looks a name up: runs only in the namespace that run_stress.py makes (root)";
    }
    for (const bool ownStartup : kStartupStates) {
        SCOPED_TRACE(ownStartup ? "under a start-up of the test's own" : "with no start-up in force");
        ASSERT_FALSE(stress::StartupInForce());
        const int handlesBefore = stress::OpenHandles();
        {
            stress::OwnStartup own;
            if (!ownStartup) {
                own.Release();
            }
            const int socketsBefore = ownStartup ? stress::CountOpenSockets() : 0;
            Handles handles = OpenHandlesFor(c);
            ASSERT_NE(handles.live, 0);
            EXPECT_EQ(c.call(handles), c.expected);
            EXPECT_EQ(QBL_Disconnect(handles.live), 0);
            if (ownStartup) {
                EXPECT_EQ(stress::CountOpenSockets(), socketsBefore) << "a socket was left open";
                EXPECT_TRUE(own.Release()) << "the library released a start-up that it did not own";
            }
        }
        EXPECT_FALSE(stress::StartupInForce()) << "a start-up was left in force";
        EXPECT_EQ(stress::OpenHandles(), handlesBefore) << "a handle was left open";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Stress, BadInputCase, testing::ValuesIn(Table()), [](const testing::TestParamInfo<BadInput>& info) {
        std::string name;
        for (const char* p = info.param.name; *p; ++p) {
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        }
        return name;
    });

} // namespace
