// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

// Faults of the peer in the middle of a message: a receive time-out that elapses, and a peer that
// closes early. Each ends the receive, wherever in the message it strikes.
#include "stress_test.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr int kMessageSize = 10;
constexpr unsigned kTimeoutMs = 300;

// How many bytes of the message arrive before the fault: none, the first, half, all but the last.
class FaultAt : public testing::TestWithParam<int> {
protected:
    void ExpectArrivedBytes(const char* buffer)
    {
        for (int i = 0; i < GetParam(); ++i) {
            EXPECT_EQ(static_cast<unsigned char>(buffer[i]), stress::Pattern(i)) << "byte " << i;
        }
    }
};

TEST_P(FaultAt, ElapsedTimeOutEndsTheExactReceive)
{
    const int handle = stress::ConnectPeer("PIECES " + std::to_string(GetParam()) + "@0 HOLD");
    ASSERT_NE(handle, 0);
    ASSERT_EQ(QBL_SetTimeout(handle, kTimeoutMs), 1);
    char buffer[kMessageSize] = {};
    EXPECT_EQ(QBL_RecvExpectSizeData(handle, buffer, kMessageSize), 0);
    ExpectArrivedBytes(buffer);
    // The next receive is bounded as well, and says how it ended.
    int size = kMessageSize;
    EXPECT_EQ(QBL_Recv(handle, buffer, &size), 0);
    EXPECT_EQ(size, -1);
    EXPECT_EQ(QBL_Disconnect(handle), 0);
}

TEST_P(FaultAt, PeerClosingEarlyEndsTheExactReceive)
{
    const int handle = stress::ConnectPeer("SEND " + std::to_string(GetParam()) + " CLOSE");
    ASSERT_NE(handle, 0);
    char buffer[kMessageSize] = {};
    EXPECT_EQ(QBL_RecvExpectSizeData(handle, buffer, kMessageSize), 0);
    ExpectArrivedBytes(buffer);
    int size = kMessageSize;
    EXPECT_EQ(QBL_Recv(handle, buffer, &size), 1);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(QBL_Disconnect(handle), 0);
}

INSTANTIATE_TEST_SUITE_P(Stress, FaultAt, testing::Values(0, 1, kMessageSize / 2, kMessageSize - 1));

// The time-out bounds each receive step, not the whole message: pieces that each come within it
// make a complete message although together they take longer.
TEST(TimeOut, BoundsEachStepNotTheWholeMessage)
{
    const int handle = stress::ConnectPeer("PIECES 3@150 3@150 4@150 HOLD");
    ASSERT_NE(handle, 0);
    ASSERT_EQ(QBL_SetTimeout(handle, kTimeoutMs), 1);
    char buffer[kMessageSize] = {};
    EXPECT_EQ(QBL_RecvExpectSizeData(handle, buffer, kMessageSize), 1);
    for (int i = 0; i < kMessageSize; ++i) {
        EXPECT_EQ(static_cast<unsigned char>(buffer[i]), stress::Pattern(i)) << "byte " << i;
    }
    EXPECT_EQ(QBL_Disconnect(handle), 0);
}

} // namespace
