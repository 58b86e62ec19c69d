// The four transfer functions of the built DLL on real loopback TCP, against the scripted peer, on
// sockets that the test connects itself.
#include "Vantoril.h"
#include "dll_test.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// ---- SHA-256, to compare with the digest the peer reports ---------------------------------------

class Sha256 {
public:
    void Update(const unsigned char* data, size_t length)
    {
        for (size_t i = 0; i < length; ++i) {
            block_[used_++] = data[i];
            if (used_ == 64) {
                Compress();
                used_ = 0;
            }
        }
        bits_ += static_cast<uint64_t>(length) * 8;
    }

    std::string HexDigest()
    {
        const uint64_t bits = bits_;
        const unsigned char one = 0x80;
        const unsigned char zero = 0;
        Update(&one, 1);
        while (used_ != 56) {
            Update(&zero, 1);
        }
        for (int shift = 56; shift >= 0; shift -= 8) {
            const unsigned char byte = static_cast<unsigned char>(bits >> shift);
            Update(&byte, 1);
        }
        std::string hex;
        for (uint32_t word : state_) {
            char piece[9];
            std::snprintf(piece, sizeof piece, "%08x", static_cast<unsigned>(word));
            hex += piece;
        }
        return hex;
    }

private:
    static uint32_t Rotate(uint32_t x, int n) { return x >> n | x << (32 - n); }

    void Compress()
    {
        static constexpr uint32_t k[64] = {0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b,
            0x59f111f1, 0x923f82a4, 0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74,
            0x80deb1fe, 0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
            0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3,
            0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354,
            0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819,
            0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3,
            0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3, 0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa,
            0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
        uint32_t w[64];
        for (int i = 0; i < 16; ++i) {
            w[i] = uint32_t{block_[4 * i]} << 24 | uint32_t{block_[4 * i + 1]} << 16 |
                uint32_t{block_[4 * i + 2]} << 8 | block_[4 * i + 3];
        }
        for (int i = 16; i < 64; ++i) {
            const uint32_t s0 = Rotate(w[i - 15], 7) ^ Rotate(w[i - 15], 18) ^ w[i - 15] >> 3;
            const uint32_t s1 = Rotate(w[i - 2], 17) ^ Rotate(w[i - 2], 19) ^ w[i - 2] >> 10;
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t v[8];
        for (int i = 0; i < 8; ++i) {
            v[i] = state_[i];
        }
        for (int i = 0; i < 64; ++i) {
            const uint32_t s1 = Rotate(v[4], 6) ^ Rotate(v[4], 11) ^ Rotate(v[4], 25);
            const uint32_t choice = (v[4] & v[5]) ^ (~v[4] & v[6]);
            const uint32_t t1 = v[7] + s1 + choice + k[i] + w[i];
            const uint32_t s0 = Rotate(v[0], 2) ^ Rotate(v[0], 13) ^ Rotate(v[0], 22);
            const uint32_t majority = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
            for (int j = 7; j > 0; --j) {
                v[j] = v[j - 1];
            }
            v[4] += t1;
            v[0] = t1 + s0 + majority;
        }
        for (int i = 0; i < 8; ++i) {
            state_[i] += v[i];
        }
    }

    uint32_t state_[8] = {
        0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    unsigned char block_[64] = {};
    size_t used_ = 0;
    uint64_t bits_ = 0;
};

std::string HexDigestOf(const std::vector<char>& data)
{
    Sha256 hash;
    hash.Update(reinterpret_cast<const unsigned char*>(data.data()), data.size());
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

class Transfer : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        WSADATA data;
        ASSERT_EQ(WSAStartup(0x0202, &data), 0);
    }

    static void TearDownTestSuite() { WSACleanup(); }
};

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
    EXPECT_EQ(WSAGetLastError(), WSAETIMEDOUT);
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

TEST_F(Transfer, PiecesComeTogetherInOrder)
{
    Connection peer("PIECES 4@0 6@100 3@100 HOLD");
    ASSERT_TRUE(peer.Connected());
    ASSERT_EQ(QBL_SetTimeout(peer.Handle(), 10000), 1);
    auto buffer = Untouched(20);
    ASSERT_EQ(QBL_RecvExpectSizeData(peer.Handle(), buffer.data(), 13), 1);
    EXPECT_TRUE(HoldsPattern(buffer, 13));
}

// Five pieces 200 ms apart take longer than the 600 ms time-out, which bounds each receive alone.
TEST_F(Transfer, TimeOutBoundsEachPieceNotTheWhole)
{
    Connection peer("PIECES 10@200 10@200 10@200 10@200 10@200 HOLD");
    ASSERT_TRUE(peer.Connected());
    ASSERT_EQ(QBL_SetTimeout(peer.Handle(), 600), 1);
    auto buffer = Untouched(50);
    ASSERT_EQ(QBL_RecvExpectSizeData(peer.Handle(), buffer.data(), 50), 1);
    EXPECT_TRUE(HoldsPattern(buffer, 50));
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

TEST_F(Transfer, TimeOutMidMessageKeepsWhatArrived)
{
    Connection peer("PIECES 4@0 HOLD");
    ASSERT_TRUE(peer.Connected());
    ASSERT_EQ(QBL_SetTimeout(peer.Handle(), 300), 1);
    auto buffer = Untouched(10);
    EXPECT_EQ(QBL_RecvExpectSizeData(peer.Handle(), buffer.data(), 10), 0);
    EXPECT_TRUE(HoldsPattern(buffer, 4));
}

TEST_F(Transfer, PeerCloseMidMessageFails)
{
    Connection peer("SEND 4 CLOSE");
    ASSERT_TRUE(peer.Connected());
    auto buffer = Untouched(10);
    EXPECT_EQ(QBL_RecvExpectSizeData(peer.Handle(), buffer.data(), 10), 0);
    EXPECT_TRUE(HoldsPattern(buffer, 4));
}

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
// the library passes them on and reports the failure.
TEST_F(Transfer, NegativeLengthsFailAndChangeNothing)
{
    Connection peer("ECHO");
    ASSERT_TRUE(peer.Connected());
    ASSERT_EQ(QBL_SetTimeout(peer.Handle(), 10000), 1);
    auto buffer = Untouched(16);
    EXPECT_EQ(QBL_Send(peer.Handle(), buffer.data(), -1), 0);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    int size = -1;
    EXPECT_EQ(QBL_Recv(peer.Handle(), buffer.data(), &size), 0);
    EXPECT_EQ(size, -1);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
    EXPECT_EQ(QBL_RecvExpectSizeData(peer.Handle(), buffer.data(), -16), 0);
    EXPECT_TRUE(HoldsPattern(buffer, 0));

    EXPECT_EQ(QBL_Send(peer.Handle(), "still", 5), 1);
    ASSERT_EQ(QBL_RecvExpectSizeData(peer.Handle(), buffer.data(), 5), 1);
    EXPECT_EQ(std::string(buffer.data(), 5), "still");
}

// The handle goes to Winsock unchecked: a socket value that is no longer open fails every call.
TEST_F(Transfer, ClosedHandleFailsEveryCall)
{
    Connection peer("ECHO");
    ASSERT_TRUE(peer.Connected());
    const int handle = peer.Handle();
    peer.Close();
    char buffer[8];
    int size = sizeof buffer;
    EXPECT_EQ(QBL_SetTimeout(handle, 100), 0);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
    EXPECT_EQ(QBL_Send(handle, "x", 1), 0);
    EXPECT_EQ(QBL_Recv(handle, buffer, &size), 0);
    EXPECT_EQ(size, -1);
    EXPECT_EQ(QBL_RecvExpectSizeData(handle, buffer, 8), 0);
}

} // namespace
