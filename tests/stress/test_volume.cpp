// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

// 256 MiB each way through the library, in pieces of changing sizes, with a checksum of the stream taken
// at both ends: no byte lost, doubled or moved in a long run of partial sends and receives.
#include "sha256.h"
#include "stress_test.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr long long kStreamBytes = 256LL << 20;
constexpr int kLargestPiece = 4 << 20;

// Piece sizes from 1 byte to 4 MiB, cycling, so that pieces end at every kind of boundary.
int PieceSize(int index, long long left)
{
    static const int sizes[] = {1, 7, 1000, 4096, 65536, 65537, 1 << 20, kLargestPiece, 3, 300000};
    return static_cast<int>(std::min<long long>(sizes[index % 10], left));
}

// A stream that no period of the piece sizes lines up with.
void FillStream(unsigned char* data, int length, uint32_t& state)
{
    for (int i = 0; i < length; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        data[i] = static_cast<unsigned char>(state >> 24);
    }
}

TEST(Volume, SendOf256MiBReachesThePeerWhole)
{
    const int handle = stress::ConnectPeer("SINK " + std::to_string(kStreamBytes));
    ASSERT_NE(handle, 0);
    std::vector<unsigned char> piece(kLargestPiece);
    support::Sha256 sent;
    uint32_t state = 0x9E3779B9;
    long long left = kStreamBytes;
    for (int index = 0; left > 0; ++index) {
        const int size = PieceSize(index, left);
        FillStream(piece.data(), size, state);
        sent.Update(piece.data(), size);
        ASSERT_EQ(QBL_Send(handle, reinterpret_cast<const char*>(piece.data()), size), 1)
            << "piece " << index << " with " << left << " bytes left";
        left -= size;
    }
    const std::string expected = std::to_string(kStreamBytes) + " " + sent.HexDigest() + "\n";
    std::string answer(expected.size(), '\0');
    EXPECT_EQ(QBL_RecvExpectSizeData(handle, answer.data(), static_cast<int>(answer.size())), 1);
    EXPECT_EQ(answer, expected);
    EXPECT_EQ(QBL_Disconnect(handle), 0);
}

// The far end of the receiving test: a thread with raw sockets that sends the stream and its checksum.
// It is shared with the thread, which the test leaves running if it fails before the thread ends.
struct Source {
    SOCKET listener = INVALID_SOCKET;
    std::string digest;
    std::promise<void> done;
};

void SendStreamOn(SOCKET s, Source& source)
{
    std::vector<unsigned char> piece(kLargestPiece);
    support::Sha256 digest;
    uint32_t state = 0x2545F491;
    for (long long left = kStreamBytes; left > 0;) {
        const int size = static_cast<int>(std::min<long long>(kLargestPiece, left));
        FillStream(piece.data(), size, state);
        digest.Update(piece.data(), size);
        for (int done = 0; done < size;) {
            const int sent =
                send(s, reinterpret_cast<const char*>(piece.data()) + done, size - done, stress::kSendFlags);
            if (sent <= 0) {
                return;
            }
            done += sent;
        }
        left -= size;
    }
    source.digest = digest.HexDigest();
}

void SendStream(std::shared_ptr<Source> source)
{
    const SOCKET s = accept(source->listener, nullptr, nullptr);
    SendStreamOn(s, *source);
    closesocket(s); // after every byte: the client reads to the end, so nothing is reset
    source->done.set_value();
}

TEST(Volume, ReceiveOf256MiBKeepsTheStreamWhole)
{
    stress::OwnStartup own; // for the thread's listener
    auto source = std::make_shared<Source>();
    std::future<void> sent = source->done.get_future();
    source->listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = inet_addr("127.0.0.1");
    stress::SocketLength length = sizeof address;
    ASSERT_EQ(bind(source->listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(source->listener, 1), 0);
    getsockname(source->listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::thread(SendStream, source).detach();

    const int handle = QBL_Connect("127.0.0.1", ntohs(address.sin_port));
    ASSERT_NE(handle, 0);
    ASSERT_EQ(QBL_SetTimeout(handle, stress::kReceiveBoundMs), 1);
    std::vector<char> piece(kLargestPiece);
    support::Sha256 received;
    long long left = kStreamBytes;
    for (int index = 0; left > 0; ++index) {
        const int size = PieceSize(index + 3, left);
        ASSERT_EQ(QBL_RecvExpectSizeData(handle, piece.data(), size), 1)
            << "piece " << index << " with " << left << " bytes left";
        received.Update(piece.data(), size);
        left -= size;
    }
    int size = 1;
    EXPECT_EQ(QBL_Recv(handle, piece.data(), &size), 1);
    EXPECT_EQ(size, 0) << "bytes beyond the stream";
    ASSERT_EQ(sent.wait_for(std::chrono::milliseconds(stress::kReceiveBoundMs)), std::future_status::ready);
    EXPECT_EQ(received.HexDigest(), source->digest);
    EXPECT_EQ(QBL_Disconnect(handle), 0);
    closesocket(source->listener);
}

TEST(Volume, Sha256OfAKnownText)
{
    support::Sha256 digest;
    digest.Update("abc", 3);
    EXPECT_EQ(digest.HexDigest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

} // namespace
