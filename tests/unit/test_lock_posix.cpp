// The lock on POSIX: a held lock keeps every other thread out, including one that only tries; and a child
// forked while another thread held it can take it at once.
#include "frame/lock.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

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
