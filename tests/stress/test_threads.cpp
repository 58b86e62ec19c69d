// Several threads at once: transfers on connections of their own, and QBL_Connect itself, whose
// probe shares the one request record (guarded by a lock) between threads.
#include "stress_test.h"

#include <gtest/gtest.h>

#include <cstring>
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

// Wine 8 counts start-ups in a plain global (num_startup++ / --num_startup, no lock), and a count that
// falls to 0 closes every socket of the process: the library's start-ups and clean-ups take turns, so
// connecting and disconnecting on several threads at once keeps the count and every open connection.
TEST(Threads, FourThreadsConnectAtOnce)
{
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
