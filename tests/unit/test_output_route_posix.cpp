// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

// The route of the library's text on descriptor 1, which the application may change at any time: on a
// pipe SIGPIPE is held around each write (two sigprocmask calls, counted here through a wrapper linked
// in place of the C library's); a file put over it with dup2 gets the plain route back within 64
// messages, when the pipe route is tested again.
#include "frame/output.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

extern "C" int __real_sigprocmask(int how, const sigset_t* set, sigset_t* old);

namespace {

int maskChanges = 0;

// How many messages a pipe route serves before it is tested again.
constexpr int kMessagesBetweenTests = 64;
constexpr int kMessagesAfterTheSwap = 3 * kMessagesBetweenTests;

} // namespace

extern "C" int __wrap_sigprocmask(int how, const sigset_t* set, sigset_t* old)
{
    ++maskChanges;
    return __real_sigprocmask(how, set, old);
}

namespace {

// Whether the message held the pipe signal around its write.
bool PrintedHoldingPipeSignal(int number)
{
    const int before = maskChanges;
    frame::Print("\nReply from %s: bytes=%d time=%ldms TTL=%d %d\n", "127.0.0.1", 32, 0L, 64, number);
    return maskChanges != before;
}

TEST(OutputRoute, StandardOutputThatStopsBeingAPipeGetsThePlainRouteBackWithin64Messages)
{
    EXPECT_EXIT(
        {
            int ends[2];
            if (pipe2(ends, O_CLOEXEC) != 0 || dup2(ends[1], 1) != 1) {
                _exit(9);
            }
            frame::BindStandardOutput();
            if (!PrintedHoldingPipeSignal(0) || !PrintedHoldingPipeSignal(1)) {
                _exit(2); // a pipe not written as a pipe
            }
            const int file = open("/dev/null", O_WRONLY | O_CLOEXEC);
            if (file < 0 || dup2(file, 1) != 1) {
                _exit(9);
            }
            int lastHeld = -1;
            for (int i = 0; i < kMessagesAfterTheSwap; ++i) {
                if (PrintedHoldingPipeSignal(i)) {
                    lastHeld = i;
                }
            }
            _exit(lastHeld < kMessagesBetweenTests ? 0 : 3); // 3: the route was not tested again
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
