// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

// Many connections one after another: each takes and gives back a socket (and under Windows a start-up
// and whatever handles Winsock uses), so any leak per cycle adds up to something that the counts below
// show: handles under Windows, descriptors natively.
#include "stress_test.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr int kDefaultCycles = 1000;
constexpr int kMessageSize = 64;

int CyclesWanted()
{
    const char* text = std::getenv("VANTORIL_STRESS_CYCLES");
    return text ? std::atoi(text) : kDefaultCycles;
}

// One connection's life: connect, one echoed message, disconnect. Returns what went wrong, or "".
const char* OneCycle(int cycle)
{
    const int handle = stress::ConnectPeer("ECHO");
    if (handle == 0) {
        return "QBL_Connect";
    }
    char out[kMessageSize], in[kMessageSize] = {};
    for (int i = 0; i < kMessageSize; ++i) {
        out[i] = static_cast<char>(cycle + i);
    }
    const bool echoed = QBL_Send(handle, out, kMessageSize) == 1 &&
        QBL_RecvExpectSizeData(handle, in, kMessageSize) == 1 && std::memcmp(in, out, kMessageSize) == 0;
    const int released = QBL_Disconnect(handle);
    if (!echoed) {
        return "echo";
    }
    return released == 0 ? "" : "QBL_Disconnect";
}

TEST(Cycles, ConnectTransferDisconnectLeavesNothingBehind)
{
    const int cycles = CyclesWanted();
    ASSERT_STREQ(OneCycle(-1), ""); // the first lets Wine make what it keeps for the process's life
    ASSERT_FALSE(stress::StartupInForce());
    const int handlesBefore = stress::OpenHandles();
    {
        stress::OwnStartup own;
        const int socketsBefore = stress::CountOpenSockets();
        for (int cycle = 0; cycle < cycles; ++cycle) {
            const char* failed = OneCycle(cycle);
            ASSERT_STREQ(failed, "") << "in cycle " << cycle << " of " << cycles;
        }
        EXPECT_EQ(stress::CountOpenSockets(), socketsBefore);
        EXPECT_TRUE(own.Release()) << "a QBL_Disconnect released a start-up that it did not own";
    }
    EXPECT_FALSE(stress::StartupInForce()) << "a start-up was left in force";
    EXPECT_EQ(stress::OpenHandles(), handlesBefore);
}

// The counts above would pass vacuously if they could not see a leak: they see one of the test's own.
TEST(Cycles, TheCountsSeeALeakedSocket)
{
    stress::OwnStartup own;
    const int socketsBefore = stress::CountOpenSockets();
    const int handlesBefore = stress::OpenHandles();
    const SOCKET leak = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    EXPECT_EQ(stress::CountOpenSockets(), socketsBefore + 1);
    EXPECT_EQ(stress::OpenHandles(), handlesBefore + 1);
    closesocket(leak);
}

} // namespace
