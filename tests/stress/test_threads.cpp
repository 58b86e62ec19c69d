// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

// Several threads at once: transfers on connections of their own, and QBL_Connect itself, whose
// probe shares the one request record (guarded by a lock) between threads.
#include "stress_test.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

namespace {

constexpr int kTransferThreads = 8;
constexpr int kMessagesPerThread = 64;
constexpr int kMessageSize = 64 << 10;
constexpr int kConnectThreads = 4;
constexpr int kConnectRounds = 10;

struct Transfer {
    int handle = 0;
    int index = 0;
    bool ok = false;
};

// Echoes messages that carry the thread's index, so that bytes crossing between connections show.
void EchoMessages(Transfer* transfer)
{
    std::vector<char> out(kMessageSize), in(kMessageSize);
    for (int m = 0; m < kMessagesPerThread; ++m) {
        for (int i = 0; i < kMessageSize; ++i) {
            out[i] = static_cast<char>(transfer->index * 37 + m * 11 + i);
        }
        if (QBL_Send(transfer->handle, out.data(), kMessageSize) != 1 ||
            QBL_RecvExpectSizeData(transfer->handle, in.data(), kMessageSize) != 1 || in != out) {
            return;
        }
    }
    transfer->ok = true;
}

// Every receive in the threads is bounded by the connection's time-out, so each of them ends.
void JoinAll(std::vector<std::thread>& threads)
{
    for (std::thread& thread : threads) {
        thread.join();
    }
}

TEST(Threads, EightConnectionsTransferAtOnce)
{
    Transfer transfers[kTransferThreads];
    std::vector<std::thread> threads;
    for (int t = 0; t < kTransferThreads; ++t) {
        transfers[t].index = t;
        transfers[t].handle = stress::ConnectPeer("ECHO");
        ASSERT_NE(transfers[t].handle, 0) << "connection " << t;
    }
    for (Transfer& transfer : transfers) {
        threads.emplace_back(EchoMessages, &transfer);
    }
    JoinAll(threads);
    for (const Transfer& transfer : transfers) {
        EXPECT_TRUE(transfer.ok) << "thread " << transfer.index;
        EXPECT_EQ(QBL_Disconnect(transfer.handle), 0);
    }
    EXPECT_FALSE(stress::StartupInForce());
}

struct Connector {
    stress::StartGate* go = nullptr;
    int handle = 0;
    bool echoed = false;
};

// Waits for the common start, connects, proves the handle usable and keeps it open for the check.
void ConnectAtOnce(Connector* connector)
{
    connector->go->Wait();
    connector->handle = stress::ConnectPeer("ECHO");
    char in[5] = {};
    connector->echoed = connector->handle != 0 && QBL_Send(connector->handle, "ping", 4) == 1 &&
        QBL_RecvExpectSizeData(connector->handle, in, 4) == 1 && std::strcmp(in, "ping") == 0;
}

// ICMP that is no probe's reply, for as long as it lives: UDP datagrams to a port on 127.0.0.1 where
// nothing listens, each answered by the kernel with a port unreachable that every raw ICMP socket of
// the machine receives (the name lookups of other threads do the same). Its start-up is taken and
// released on the constructing thread, before and after every other thread runs.
class UnreachableNoise {
public:
    UnreachableNoise()
        : startup_()
        , socket_(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP))
        , sender_([this] { Send(); })
    {
    }
    ~UnreachableNoise()
    {
        stop_ = true;
        sender_.join();
        closesocket(socket_);
    }
    UnreachableNoise(const UnreachableNoise&) = delete;
    UnreachableNoise& operator=(const UnreachableNoise&) = delete;

    int Sent() const { return sent_.load(); }

private:
    void Send()
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<unsigned short>(dlltest::ClosedPort()));
        to.sin_addr.s_addr = inet_addr("127.0.0.1");
        while (!stop_) {
            for (int i = 0; i < 20; ++i) {
                if (sendto(socket_, "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 1) {
                    ++sent_;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    stress::OwnStartup startup_;
    SOCKET socket_;
    std::atomic<bool> stop_{false};
    std::atomic<int> sent_{0};
    std::thread sender_;
};

// Wine 8 counts start-ups in a plain global (num_startup++ / --num_startup, no lock), and a count that
// falls to 0 closes every socket of the process: the library's start-ups and clean-ups take turns, so
// connecting and disconnecting on several threads at once keeps the count and every open connection.
// Port unreachables arrive all the while: each probe judges its host by that host's replies alone.
TEST(Threads, FourThreadsConnectAtOnce)
{
    std::optional<UnreachableNoise> noise(std::in_place);
    for (int round = 0; round < kConnectRounds; ++round) {
        stress::StartGate go;
        Connector connectors[kConnectThreads];
        std::vector<std::thread> threads;
        for (Connector& connector : connectors) {
            connector.go = &go;
            threads.emplace_back(ConnectAtOnce, &connector);
        }
        go.Open();
        JoinAll(threads);
        for (int t = 0; t < kConnectThreads; ++t) {
            EXPECT_NE(connectors[t].handle, 0) << "round " << round << ", thread " << t;
            EXPECT_TRUE(connectors[t].echoed) << "round " << round << ", thread " << t;
            if (connectors[t].handle != 0) {
                EXPECT_EQ(QBL_Disconnect(connectors[t].handle), 0) << "round " << round;
            }
        }
    }
    EXPECT_GT(noise->Sent(), 0);
    noise.reset();
    EXPECT_FALSE(stress::StartupInForce());
}

} // namespace

namespace {

constexpr int kCyclingThreads = 8;
constexpr int kCyclesPerThread = 100;

struct Cycler {
    stress::StartGate* go = nullptr;
    int failures = 0;
};

void ConnectAndDisconnectRepeatedly(Cycler* cycler)
{
    cycler->go->Wait();
    for (int cycle = 0; cycle < kCyclesPerThread; ++cycle) {
        const int handle = stress::ConnectPeer("ECHO");
        if (handle == 0 || QBL_Disconnect(handle) != 0) {
            ++cycler->failures;
        }
    }
}

} // namespace

// Start-ups and clean-ups racing on many threads must neither lose a count nor let it fall to 0 while
// a connection is open: that would close the connection under its owner.
TEST(Threads, ConnectionsCyclingOnManyThreadsLeaveAnOpenOneAlone)
{
    const int steady = stress::ConnectPeer("ECHO");
    ASSERT_NE(steady, 0);
    stress::StartGate go;
    Cycler cyclers[kCyclingThreads];
    std::vector<std::thread> threads;
    for (Cycler& cycler : cyclers) {
        cycler.go = &go;
        threads.emplace_back(ConnectAndDisconnectRepeatedly, &cycler);
    }
    go.Open();
    JoinAll(threads);
    for (int t = 0; t < kCyclingThreads; ++t) {
        EXPECT_EQ(cyclers[t].failures, 0) << "thread " << t;
    }
    char in[5] = {};
    EXPECT_EQ(QBL_Send(steady, "ping", 4), 1);
    EXPECT_EQ(QBL_RecvExpectSizeData(steady, in, 4), 1);
    EXPECT_STREQ(in, "ping");
    EXPECT_EQ(QBL_Disconnect(steady), 0);
    EXPECT_FALSE(stress::StartupInForce());
}
