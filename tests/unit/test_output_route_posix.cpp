// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

// The route of the library's text on descriptor 1, which the application may change at any time: on a
// pipe SIGPIPE is held around each write (two rt_sigprocmask system calls, counted here through a
// wrapper of syscall linked in place of the C library's); a file put over it with dup2 gets the plain route
// back within 64 messages, when the pipe route is tested again.
#include "frame/output.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdarg.h>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" long __real_syscall(long number, ...);

namespace {

int maskChanges = 0;

// How many messages a pipe route serves before it is tested again.
constexpr int kMessagesBetweenTests = 64;
constexpr int kMessagesAfterTheSwap = 3 * kMessagesBetweenTests;

} // namespace

// Every system call the library makes through syscall takes at most six arguments.
extern "C" long __wrap_syscall(long number, ...)
{
    va_list args;
    va_start(args, number);
    long argument[6];
    for (long& each : argument) {
        each = va_arg(args, long);
    }
    va_end(args);
    if (number == SYS_rt_sigprocmask) {
        ++maskChanges;
    }
    return __real_syscall(
        number, argument[0], argument[1], argument[2], argument[3], argument[4], argument[5]);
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
