// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

// The lock on POSIX: a held lock keeps every other thread out, including one that only tries; threads that
// wait for it are woken in turn and never inside together; and a child forked while another thread held
// it can take it at once.
#include "frame/lock.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

constinit frame::Lock lock;

TEST(Lock, HeldLockKeepsAnotherThreadOut)
{
    lock.Acquire();
    bool tookIt = true;
    std::thread other([&tookIt] { tookIt = lock.TryAcquire(); });
    other.join();
    EXPECT_FALSE(tookIt);
    EXPECT_FALSE(lock.TryAcquire());
    lock.Release();
    std::thread after([&tookIt] {
        tookIt = lock.TryAcquire();
        if (tookIt) {
            lock.Release();
        }
    });
    after.join();
    EXPECT_TRUE(tookIt);
}

// Holders that give their time slice away inside the lock make the others spin out and sleep on it, so a
// release that wakes nobody hangs them and one that lets two in loses increments. The threads run in a
// child whose alarm ends a hang.
TEST(Lock, ContendingThreadsTakeItInTurn)
{
    constexpr int threads = 6;
    constexpr int rounds = 4000;
    const pid_t child = fork();
    if (child == 0) {
        alarm(30);
        long counter = 0;
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&counter] {
                for (int i = 0; i < rounds; ++i) {
                    frame::LockGuard guard(lock);
                    const long seen = counter;
                    if (i % 8 == 0) {
                        std::this_thread::yield();
                    }
                    counter = seen + 1;
                }
            });
        }
        for (auto& worker : workers) {
            worker.join();
        }
        _exit(counter == long{threads} * rounds ? 0 : 3);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "status " << status << " (exit 3: increments lost; a signal: a hang that the alarm ended)";
}

// The child has only the forking thread; the holder that would release the lock is not there.
TEST(Lock, ForkedChildTakesALockThatAnotherThreadHeld)
{
    std::atomic<bool> held{false};
    std::atomic<bool> done{false};
    std::thread holder([&] {
        lock.Acquire();
        held = true;
        while (!done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        lock.Release();
    });
    while (!held) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const pid_t child = fork();
    if (child == 0) {
        alarm(10); // a hang ends the child rather than the test run
        lock.Acquire();
        const bool again = lock.TryAcquire();
        lock.Release();
        _exit(again ? 2 : 0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_FALSE(lock.TryAcquire()) << "the parent's lock is still held by its thread";
    done = true;
    holder.join();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

} // namespace
