// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

#pragma once

// Messages printed from several threads at once, and the check that each came out whole and in its
// thread's order: what the output stream's per-message lock promises.
#include "frame/output.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace threaded {

constexpr int kThreads = 4;
constexpr int kMessagesEach = 300;
constexpr size_t kFill = 150;

inline void PrintMessages(int thread)
{
    const std::string fill(kFill, static_cast<char>('a' + thread));
    for (int i = 0; i < kMessagesEach; ++i) {
        // Several pieces per message, so that a stream locked per piece would mix them.
        frame::Print("T%d %d %s %s\n", thread, i, fill.c_str(), fill.c_str());
    }
}

inline void PrintFromThreads()
{
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // A pointer, not the function itself: UBSan on armhf takes a reference to a Thumb function
        // (its address has the low bit set) for a misaligned one.
        threads.emplace_back(&PrintMessages, t);
    }
    for (auto& thread : threads) {
        thread.join();
    }
}

// Message i of a thread with its line end as Windows writes it (and CapturedOutput shows it).
inline std::string MessageOf(int thread, int i)
{
    const std::string fill(kFill, static_cast<char>('a' + thread));
    return "T" + std::to_string(thread) + " " + std::to_string(i) + " " + fill + " " + fill + "\r\n";
}

// The text holds every thread's messages whole, each thread's in order.
inline void ExpectWholeMessagesInOrder(const std::string& text)
{
    int next[kThreads] = {};
    size_t at = 0;
    while (at < text.size()) {
        ASSERT_EQ(text[at], 'T') << "at byte " << at;
        const int thread = text[at + 1] - '0';
        ASSERT_TRUE(thread >= 0 && thread < kThreads) << "at byte " << at;
        const std::string expected = MessageOf(thread, next[thread]++);
        ASSERT_EQ(text.compare(at, expected.size(), expected), 0) << "at byte " << at;
        at += expected.size();
    }
    for (int count : next) {
        EXPECT_EQ(count, kMessagesEach);
    }
}

} // namespace threaded
