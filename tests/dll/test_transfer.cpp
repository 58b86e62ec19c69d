// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

// The four transfer functions of the built DLL on real loopback TCP, against the scripted peer, on
// sockets that the test connects itself.
#include "Vantoril.h"
#include "dll_test.h"
#include "sha256.h"

#ifndef _WIN32
#include <sys/mman.h>
#endif
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

namespace {

std::string HexDigestOf(const std::vector<char>& data)
{
    support::Sha256 hash;
    hash.Update(data.data(), data.size());
    return hash.HexDigest();
}

// ---- Connections to the peer --------------------------------------------------------------------

constexpr unsigned char kUntouched = 0xEE;

// A socket of the test's own, connected to the peer playing `command`, closed at the end.
class Connection {
public:
    explicit Connection(const std::string& command)
        : socket_(dlltest::ConnectToPeer(command))
    {
    }
    ~Connection() { Close(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool Connected() const { return socket_ != INVALID_SOCKET; }
    int Handle() const { return static_cast<int>(socket_); }

    void Close()
    {
        if (socket_ != INVALID_SOCKET) {
            closesocket(socket_);
            socket_ = INVALID_SOCKET;
        }
    }

private:
    SOCKET socket_;
};

::testing::AssertionResult HoldsPattern(const std::vector<char>& buffer, size_t count, size_t first = 0)
{
    for (size_t i = 0; i < count; ++i) {
        const auto expected = dlltest::PatternByte(static_cast<long long>(first + i));
        if (static_cast<unsigned char>(buffer[i]) != expected) {
            return ::testing::AssertionFailure() << "byte " << i << " is not stream byte " << first + i;
        }
    }
    for (size_t i = count; i < buffer.size(); ++i) {
        if (static_cast<unsigned char>(buffer[i]) != kUntouched) {
            return ::testing::AssertionFailure() << "byte " << i << " beyond " << count << " was written";
        }
    }
    return ::testing::AssertionSuccess();
}

std::vector<char> Untouched(size_t size) { return std::vector<char>(size, static_cast<char>(kUntouched)); }

// Each suite holds a Winsock start-up of its own for its life, as an application does.
template<typename Base> class HoldingWinsock : public Base {
protected:
    static void SetUpTestSuite()
    {
        WSADATA data;
        ASSERT_EQ(WSAStartup(0x0202, &data), 0);
    }

    static void TearDownTestSuite() { WSACleanup(); }
};

class Transfer : public HoldingWinsock<::testing::Test> { };

// The peer's echo stays silent until something is sent, so a receive first has nothing to wait for.
TEST_F(Transfer, ReceiveTimeOutFailsAndTheSocketStaysUsable)
{
    Connection peer("ECHO");
    ASSERT_TRUE(peer.Connected());
    // The later time-out replaces the earlier one.
    EXPECT_EQ(QBL_SetTimeout(peer.Handle(), 100000), 1);
    EXPECT_EQ(QBL_SetTimeout(peer.Handle(), 300), 1);

    char buffer[64];
    int size = sizeof buffer;
    EXPECT_EQ(QBL_Recv(peer.Handle(), buffer, &size), 0);
    EXPECT_EQ(size, -1);
    EXPECT_EQ(WSAGetLastError(), dlltest::kTimedOut);
    EXPECT_EQ(QBL_RecvExpectSizeData(peer.Handle(), buffer, 10), 0);

    EXPECT_EQ(QBL_Send(peer.Handle(), "again", 5), 1);
    ASSERT_EQ(QBL_RecvExpectSizeData(peer.Handle(), buffer, 5), 1);
    EXPECT_EQ(std::string(buffer, 5), "again");
}

TEST_F(Transfer, ClosedPeerGivesItsBytesThenZeroEveryTime)
{
    Connection peer("SEND 100 CLOSE");
    ASSERT_TRUE(peer.Connected());
    ASSERT_EQ(QBL_SetTimeout(peer.Handle(), 10000), 1);
    auto buffer = Untouched(100);
    ASSERT_EQ(QBL_RecvExpectSizeData(peer.Handle(), buffer.data(), 100), 1);
    EXPECT_TRUE(HoldsPattern(buffer, 100));
    for (int i = 0; i < 2; ++i) {
        int size = 100;
        EXPECT_EQ(QBL_Recv(peer.Handle(), buffer.data(), &size), 1);
        EXPECT_EQ(size, 0);
    }
}

TEST_F(Transfer, ReceiveOnceTakesWhatHasArrived)
{
    Connection peer("SEND 20 HOLD");
    ASSERT_TRUE(peer.Connected());
    ASSERT_EQ(QBL_SetTimeout(peer.Handle(), 10000), 1);
    auto buffer = Untouched(64);
    int size = 64;
    ASSERT_EQ(QBL_Recv(peer.Handle(), buffer.data(), &size), 1);
    ASSERT_GE(size, 1);
    ASSERT_LE(size, 20);
    EXPECT_TRUE(HoldsPattern(buffer, size));
    // A receive for zero bytes would wait for more data here: take the rest only if there is one.
    const int rest = 20 - size;
    if (rest > 0) {
        auto more = Untouched(20);
        ASSERT_EQ(QBL_RecvExpectSizeData(peer.Handle(), more.data(), rest), 1);
        EXPECT_TRUE(HoldsPattern(more, rest, size));
    }
}

TEST_F(Transfer, ExpectedCountLeavesTheRestInTheStream)
{
    Connection peer("SEND 15 HOLD");
    ASSERT_TRUE(peer.Connected());
    ASSERT_EQ(QBL_SetTimeout(peer.Handle(), 10000), 1);
    auto first = Untouched(15);
    ASSERT_EQ(QBL_RecvExpectSizeData(peer.Handle(), first.data(), 10), 1);
    EXPECT_TRUE(HoldsPattern(first, 10));
    // Zero bytes expected: one receive for zero, which takes nothing from the stream.
    ASSERT_EQ(QBL_RecvExpectSizeData(peer.Handle(), first.data() + 10, 0), 1);
    EXPECT_TRUE(HoldsPattern(first, 10));
    auto rest = Untouched(5);
    ASSERT_EQ(QBL_RecvExpectSizeData(peer.Handle(), rest.data(), 5), 1);
    EXPECT_TRUE(HoldsPattern(rest, 5, 10));
}

// One receive of an exact count against a peer's script: what it returns, and how many of the stream's
// bytes then lie at the start of the buffer (nothing is written beyond them).
struct ExactCase {
    const char* name;
    const char* peer;
    unsigned timeoutMs; // 0: none set
    int expected;
    int result;
    int arrived;
};

void PrintTo(const ExactCase& c, std::ostream* out) { *out << c.name; }

class ReceiveExactly : public HoldingWinsock<::testing::TestWithParam<ExactCase>> { };

TEST_P(ReceiveExactly, GivesTheCountOrFailsKeepingWhatArrived)
{
    const ExactCase& c = GetParam();
    Connection peer(c.peer);
    ASSERT_TRUE(peer.Connected());
    if (c.timeoutMs != 0) {
        ASSERT_EQ(QBL_SetTimeout(peer.Handle(), c.timeoutMs), 1);
    }
    auto buffer = Untouched(c.expected + 8);
    EXPECT_EQ(QBL_RecvExpectSizeData(peer.Handle(), buffer.data(), c.expected), c.result);
    EXPECT_TRUE(HoldsPattern(buffer, c.arrived));
}

const ExactCase kExactCases[] = {
    {"PiecesComeTogetherInOrder", "PIECES 4@0 6@100 3@100 HOLD", 10000, 13, 1, 13},
    // Five pieces 200 ms apart take longer than the 600 ms time-out, which bounds each receive alone.
    {"TimeOutBoundsEachPieceNotTheWhole", "PIECES 10@200 10@200 10@200 10@200 10@200 HOLD", 600, 50, 1, 50},
    {"TimeOutMidMessageKeepsWhatArrived", "PIECES 4@0 HOLD", 300, 10, 0, 4},
    {"PeerCloseMidMessageFails", "SEND 4 CLOSE", 0, 10, 0, 4},
};

INSTANTIATE_TEST_SUITE_P(Transfer, ReceiveExactly, ::testing::ValuesIn(kExactCases),
    [](const ::testing::TestParamInfo<ExactCase>& info) { return std::string(info.param.name); });

constexpr int kLarge = 16 << 20;

TEST_F(Transfer, LargeSendArrivesWhole)
{
    std::vector<char> data(kLarge);
    uint32_t state = 12345;
    for (char& byte : data) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(state >> 24);
    }
    Connection peer("SINK " + std::to_string(kLarge));
    ASSERT_TRUE(peer.Connected());
    ASSERT_EQ(QBL_SetTimeout(peer.Handle(), 30000), 1);
    ASSERT_EQ(QBL_Send(peer.Handle(), data.data(), kLarge), 1);

    std::string reply;
    char piece[128];
    while (reply.find('\n') == std::string::npos && reply.size() < 200) {
        int size = sizeof piece;
        ASSERT_EQ(QBL_Recv(peer.Handle(), piece, &size), 1);
        ASSERT_GT(size, 0) << "the peer closed before answering";
        reply.append(piece, size);
    }
    EXPECT_EQ(reply, std::to_string(kLarge) + " " + HexDigestOf(data) + "\n");
}

TEST_F(Transfer, LargeReceiveArrivesWhole)
{
    Connection peer("SEND " + std::to_string(kLarge) + " CLOSE");
    ASSERT_TRUE(peer.Connected());
    ASSERT_EQ(QBL_SetTimeout(peer.Handle(), 30000), 1);
    auto buffer = Untouched(kLarge + 16);
    ASSERT_EQ(QBL_RecvExpectSizeData(peer.Handle(), buffer.data(), kLarge), 1);
    EXPECT_TRUE(HoldsPattern(buffer, kLarge));
    int size = 16;
    EXPECT_EQ(QBL_Recv(peer.Handle(), buffer.data(), &size), 1);
    EXPECT_EQ(size, 0);
}

TEST_F(Transfer, SendOfZeroBytesSucceeds)
{
    Connection peer("ECHO");
    ASSERT_TRUE(peer.Connected());
    EXPECT_EQ(QBL_Send(peer.Handle(), "", 0), 1);
}

// Winsock refuses negative lengths at once (send: WSAEINVAL, recv: WSAEFAULT) and touches nothing;
// the library passes them on and reports the failure. The POSIX services refuse them the same way.
TEST_F(Transfer, NegativeLengthsFailAndChangeNothing)
{
    Connection peer("ECHO");
    ASSERT_TRUE(peer.Connected());
    ASSERT_EQ(QBL_SetTimeout(peer.Handle(), 10000), 1);
    auto buffer = Untouched(16);
    EXPECT_EQ(QBL_Send(peer.Handle(), buffer.data(), -1), 0);
    EXPECT_EQ(WSAGetLastError(), dlltest::kNegativeSendLength);
    int size = -1;
    EXPECT_EQ(QBL_Recv(peer.Handle(), buffer.data(), &size), 0);
    EXPECT_EQ(size, -1);
    EXPECT_EQ(WSAGetLastError(), dlltest::kNegativeReceiveLength);
    EXPECT_EQ(QBL_RecvExpectSizeData(peer.Handle(), buffer.data(), -16), 0);
    EXPECT_TRUE(HoldsPattern(buffer, 0));

    EXPECT_EQ(QBL_Send(peer.Handle(), "still", 5), 1);
    ASSERT_EQ(QBL_RecvExpectSizeData(peer.Handle(), buffer.data(), 5), 1);
    EXPECT_EQ(std::string(buffer.data(), 5), "still");
}

// The handle goes to the socket layer unchecked: a socket value that is no longer open fails every call.
TEST_F(Transfer, ClosedHandleFailsEveryCall)
{
    Connection peer("ECHO");
    ASSERT_TRUE(peer.Connected());
    const int handle = peer.Handle();
    peer.Close();
    char buffer[8];
    int size = sizeof buffer;
    EXPECT_EQ(QBL_SetTimeout(handle, 100), 0);
    EXPECT_EQ(WSAGetLastError(), dlltest::kNoSuchSocket);
    EXPECT_EQ(QBL_Send(handle, "x", 1), 0);
    EXPECT_EQ(QBL_Recv(handle, buffer, &size), 0);
    EXPECT_EQ(size, -1);
    EXPECT_EQ(QBL_RecvExpectSizeData(handle, buffer, 8), 0);
}

// -1 is INVALID_SOCKET once widened to the platform's SOCKET (all 64 bits set on x64): every call on it
// fails as the platform fails an invalid socket, and the disconnect releases no start-up.
TEST_F(Transfer, MinusOneIsTheInvalidSocket)
{
    char buffer[8];
    int size = sizeof buffer;
    EXPECT_EQ(QBL_Send(-1, "x", 1), 0);
    EXPECT_EQ(WSAGetLastError(), dlltest::kNoSuchSocket);
    EXPECT_EQ(QBL_Recv(-1, buffer, &size), 0);
    EXPECT_EQ(size, -1);
    EXPECT_EQ(WSAGetLastError(), dlltest::kNoSuchSocket);
    EXPECT_EQ(QBL_RecvExpectSizeData(-1, buffer, 8), 0);
    EXPECT_EQ(WSAGetLastError(), dlltest::kNoSuchSocket);
    EXPECT_EQ(QBL_SetTimeout(-1, 100), 0);
    EXPECT_EQ(WSAGetLastError(), dlltest::kNoSuchSocket);
    EXPECT_EQ(QBL_Disconnect(-1), -1);
#ifdef _WIN32
    EXPECT_TRUE(dlltest::WinsockStarted()) << "the suite's own start-up was released";
#endif
}

// Memory above 4 GiB, as a 64-bit process has it: the library must carry every address at full width.
class HighMemory {
public:
    explicit HighMemory(size_t size)
        : size_(size)
        , address_(Allocate(size))
    {
    }
    ~HighMemory()
    {
        if (address_ != nullptr) {
#ifdef _WIN32
            VirtualFree(address_, 0, MEM_RELEASE);
#else
            munmap(address_, size_);
#endif
        }
    }
    HighMemory(const HighMemory&) = delete;
    HighMemory& operator=(const HighMemory&) = delete;

    bool AboveFourGiB() const
    {
        return sizeof(void*) == 8 && reinterpret_cast<uintptr_t>(address_) > 0xFFFFFFFFu;
    }
    char* Bytes() const { return static_cast<char*>(address_); }

private:
    // The top of the address space where the system has one to give.
    static void* Allocate(size_t size)
    {
#ifdef _WIN32
        return VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT | MEM_TOP_DOWN, PAGE_READWRITE);
#else
        void* const mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return mapped == MAP_FAILED ? nullptr : mapped;
#endif
    }

    size_t size_;
    void* address_;
};

constexpr int kHighSize = 256 << 10;

TEST_F(Transfer, BuffersAboveFourGiBSendAndReceiveWhole)
{
    HighMemory data(kHighSize);
    HighMemory echoed(kHighSize + 4096);
    ASSERT_NE(data.Bytes(), nullptr);
    ASSERT_NE(echoed.Bytes(), nullptr);
    if (!data.AboveFourGiB() || !echoed.AboveFourGiB()) {
        GTEST_SKIP() << "no memory above 4 GiB here (a 32-bit process, or the system gave none)";
    }
    for (int i = 0; i < kHighSize; ++i) {
        data.Bytes()[i] = static_cast<char>(dlltest::PatternByte(i));
    }
    // The size variable lives up there as well.
    int* const size = reinterpret_cast<int*>(echoed.Bytes() + kHighSize);

    Connection peer("ECHO");
    ASSERT_TRUE(peer.Connected());
    ASSERT_EQ(QBL_SetTimeout(peer.Handle(), 30000), 1);
    ASSERT_EQ(QBL_Send(peer.Handle(), data.Bytes(), kHighSize), 1);
    ASSERT_EQ(QBL_Send(peer.Handle(), "tail", 4), 1);
    ASSERT_EQ(QBL_RecvExpectSizeData(peer.Handle(), echoed.Bytes(), kHighSize), 1);
    for (int i = 0; i < kHighSize; ++i) {
        ASSERT_EQ(static_cast<unsigned char>(echoed.Bytes()[i]), dlltest::PatternByte(i)) << "byte " << i;
    }
    *size = 4;
    char* const tail = echoed.Bytes() + kHighSize + 8;
    ASSERT_EQ(QBL_Recv(peer.Handle(), tail, size), 1);
    EXPECT_GT(*size, 0);
    EXPECT_EQ(std::string(tail, *size), std::string("tail", *size));
}

} // namespace
