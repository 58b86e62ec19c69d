// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

// The library's Winsock start-ups and clean-ups on many threads at once: failing connects (two of each
// per call), then disconnects of many connections all together. Wine keeps the process's start-up count
// in a plain global, and the library makes its own start-ups and clean-ups take turns; the check is the
// count itself, which must come back to what the test holds, no more and no less. (Natively there are
// no start-ups to count.)
#include "stress_test.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

constexpr int kThreads = 16;
constexpr int kConnectsEach = 150;
constexpr int kHeldEach = 48;

#ifdef _WIN32
// The process's start-ups, counted by giving them all back, then taken again: no other thread may
// run meanwhile, and no socket may be open (the last clean-up closes every socket).
int StartupCount()
{
    int count = 0;
    while (WSACleanup() == 0) {
        ++count;
    }
    for (int i = 0; i < count; ++i) {
        WSADATA data;
        WSAStartup(0x0202, &data);
    }
    return count;
}

// Connects that fail at the refused port, after the probe: two start-ups and two clean-ups each.
void ConnectToNobody(stress::StartGate* go, int* connected)
{
    go->Wait();
    for (int i = 0; i < kConnectsEach; ++i) {
        const int handle = QBL_Connect("127.0.0.1", dlltest::ClosedPort());
        if (handle != 0) {
            ++*connected;
            QBL_Disconnect(handle);
        }
    }
}

// Disconnects of connections made beforehand, all threads at once: a clean-up each, close together.
void DisconnectAll(stress::StartGate* go, std::vector<int>* handles, int* failed)
{
    go->Wait();
    for (const int handle : *handles) {
        if (QBL_Disconnect(handle) != 0) {
            ++*failed;
        }
    }
}

int StartupsAfter(void (*work)(stress::StartGate*, int*))
{
    stress::StartGate go;
    std::vector<std::thread> threads;
    int counted[kThreads] = {};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back(work, &go, &counted[t]);
    }
    go.Open();
    for (std::thread& thread : threads) {
        thread.join();
    }
    int sum = 0;
    for (const int c : counted) {
        sum += c;
    }
    return sum;
}

#endif

TEST(Startups, CountHoldsAcrossConnectsOnManyThreads)
{
#ifndef _WIN32
    GTEST_SKIP() << "no Winsock start-ups natively";
#else
    WSADATA data;
    ASSERT_EQ(WSAStartup(0x0202, &data), 0); // so that the count never falls to 0 on the way
    ASSERT_EQ(StartupCount(), 1);
    EXPECT_EQ(StartupsAfter(ConnectToNobody), 0) << "connected to a closed port";
    EXPECT_EQ(StartupCount(), 1);

    std::vector<int> handles[kThreads];
    for (auto& held : handles) {
        for (int i = 0; i < kHeldEach; ++i) {
            const int handle = QBL_Connect("127.0.0.1", dlltest::PeerPort());
            ASSERT_NE(handle, 0);
            held.push_back(handle);
        }
    }
    stress::StartGate go;
    std::vector<std::thread> threads;
    int failed[kThreads] = {};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back(DisconnectAll, &go, &handles[t], &failed[t]);
    }
    go.Open();
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failed[t], 0) << "thread " << t;
    }
    EXPECT_EQ(StartupCount(), 1);
    WSACleanup();
    EXPECT_FALSE(stress::StartupInForce());
#endif
}

} // namespace
