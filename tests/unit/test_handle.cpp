// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

// The handle at the interface is a 32-bit int, the socket below it as wide as the platform makes it
// (64 bits on x64). Every function widens by sign extension, so that -1 is INVALID_SOCKET, and a
// socket value that fits in 32 bits comes back unchanged from QBL_Connect and goes down unchanged.
#include "Vantoril.h"
#include "captured_output.h"
#include "fake_net.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace {

struct Widening {
    int handle;
    SOCKET socket;
};

// What each handle names below the interface; on a 32-bit build both columns have the same bits.
const Widening kWidenings[] = {
    {-1, INVALID_SOCKET},
    {-2, INVALID_SOCKET - 1},
    {INT_MIN, static_cast<SOCKET>(sizeof(SOCKET) == 8 ? 0xFFFFFFFF80000000ull : 0x80000000ull)},
    {INT_MAX, SOCKET{0x7FFFFFFF}},
    {100, SOCKET{100}},
};

std::string Name(const ::testing::TestParamInfo<Widening>& info)
{
    return "Handle" + std::to_string(info.index);
}

class HandleWidening : public ::testing::TestWithParam<Widening> {
protected:
    void SetUp() override
    {
        fake::Reset();
        const auto note = [this](SOCKET socket) { seen.push_back(socket); };
        fake::net.ioctlSocket = [note](SOCKET s, long, u_long*) { return note(s), 0; };
        fake::net.setSockOpt = [note](SOCKET s, int, int, const char*, int) { return note(s), 0; };
        fake::net.send = [note](SOCKET s, const char*, int length) { return note(s), length; };
        fake::net.recv = [note](SOCKET s, char*, int length) { return note(s), length; };
        fake::net.closeSocket = [note](SOCKET s) { return note(s), 0; };
    }

    std::vector<SOCKET> seen;
};

TEST_P(HandleWidening, EveryTransferPassesTheSignExtendedSocket)
{
    const Widening& w = GetParam();
    char buffer[8];
    int size = sizeof buffer;
    EXPECT_EQ(QBL_SetTimeout(w.handle, 100), 1);
    EXPECT_EQ(QBL_Send(w.handle, "data", 4), 1);
    EXPECT_EQ(QBL_Recv(w.handle, buffer, &size), 1);
    EXPECT_EQ(QBL_RecvExpectSizeData(w.handle, buffer, 8), 1);
    EXPECT_EQ(seen, std::vector<SOCKET>(5, w.socket));
}

TEST_P(HandleWidening, DisconnectClosesTheSignExtendedSocketOrNothing)
{
    const Widening& w = GetParam();
    fake::net.startups = 1;
    CapturedOutput output;
    QBL_Disconnect(w.handle);
    // INVALID_SOCKET names no socket: nothing is closed and no start-up is released.
    const std::vector<SOCKET> closed =
        w.socket == INVALID_SOCKET ? std::vector<SOCKET>{} : std::vector{w.socket};
    EXPECT_EQ(seen, closed);
    EXPECT_EQ(fake::net.startups, w.socket == INVALID_SOCKET ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Widths, HandleWidening, ::testing::ValuesIn(kWidenings), Name);

// The highest socket value that a 32-bit handle carries comes back from QBL_Connect and reaches
// closesocket unchanged.
TEST(HandleRoundTrip, ConnectedSocketComesBackAsItsHandle)
{
    fake::Reset();
    constexpr SOCKET kStream = 0x7FFFFFF0;
    fake::net.openSocket = [](int, int type, int) { return type == SOCK_STREAM ? kStream : SOCKET{100}; };
    CapturedOutput output;
    const int handle = QBL_Connect("198.18.0.2", 4000);
    EXPECT_EQ(handle, 0x7FFFFFF0);
    ASSERT_EQ(QBL_Disconnect(handle), 0);
    EXPECT_EQ(fake::Calls("closesocket("),
        (std::vector<std::string>{"closesocket(100)", "closesocket(2147483632)"}));
}

} // namespace
