// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

// Timer signals for the tests of calls that a signal interrupts: SIGALRM every few milliseconds, without
// SA_RESTART, so that every blocking system call it meets returns EINTR and must be resumed.
#pragma once

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <future>

namespace timersignals {

// How many of the timer's signals have been taken since the last TimerSignals began.
inline std::atomic<int> seen{0};

inline void Count(int) { ++seen; }

// SIGALRM every `intervalUs` microseconds, counted in `seen`, for the life of the object; the handler
// that was there before comes back at its end, and the timer stops.
class TimerSignals {
public:
    explicit TimerSignals(long intervalUs = 20000)
    {
        seen = 0;
        struct sigaction count { };
        count.sa_handler = Count;
        sigaction(SIGALRM, &count, &previous_);
        const itimerval every{{0, intervalUs}, {0, intervalUs}};
        setitimer(ITIMER_REAL, &every, nullptr);
    }
    ~TimerSignals()
    {
        const itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &previous_, nullptr);
    }
    TimerSignals(const TimerSignals&) = delete;
    TimerSignals& operator=(const TimerSignals&) = delete;

private:
    struct sigaction previous_ { };
};

// Runs `call` on a thread of its own, the only one that takes SIGALRM while it runs (the caller's thread
// blocks it meanwhile), and gives its result; a call that takes more than 20 s fails the test.
template<typename Call> auto OnTheOnlyThreadThatTakesThem(Call call)
{
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
    auto result = std::async(std::launch::async, [call, alarm] {
        pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr);
        return call();
    });
    const auto status = result.wait_for(std::chrono::seconds(20));
    pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr);
    EXPECT_EQ(status, std::future_status::ready);
    return result.get();
}

} // namespace timersignals
