// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

// Runs the library's probe against the real POSIX socket services: probe_host HOST [PROBES [THREADS]].
// Its standard output carries the probe's lines exactly as the library writes them; the exit code is
// the last probe's result. With THREADS, that many threads each run PROBES probes at once, all released
// together. VANTORIL_SIGNAL_EVERY_MS=n sends the process SIGALRM every n ms while it probes. A refusal
// by the last probe of the main thread says on standard error which error code it left.
#include "frame/output.h"
#include "net/net.h"
#include "probe/probe.h"

#include <errno.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

constexpr int kUsage = 2;

std::atomic<bool> go{false};

// The error code that the last refusal left, read on the probing thread at once.
thread_local int refusalError = 0;

int RunProbes(const char* host, int probes)
{
    while (!go.load()) {
        std::this_thread::yield();
    }
    int result = 0;
    for (int i = 0; i < probes; ++i) {
        result = ProbeHost(host);
        refusalError = result == 0 ? errno : 0;
    }
    return result;
}

// Every thread's probes at once; yields 1 only when every thread's last probe passed.
int RunOnThreads(const char* host, int probes, int threads)
{
    std::vector<int> results(threads, 0);
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
        running.emplace_back([&, t] { results[t] = RunProbes(host, probes); });
    }
    go = true;
    int result = 1;
    for (int t = 0; t < threads; ++t) {
        running[t].join();
        result &= results[t];
    }
    return result;
}

std::atomic<int> signalsSeen{0};

void CountSignal(int) { ++signalsSeen; }

// Without SA_RESTART, so that every signal interrupts the call that the probe is in.
void SignalEvery(const char* milliseconds)
{
    const long every = milliseconds != nullptr ? std::atol(milliseconds) : 0;
    if (every <= 0) {
        return;
    }
    struct sigaction count { };
    count.sa_handler = CountSignal;
    sigaction(SIGALRM, &count, nullptr);
    const timeval period{every / 1000, every % 1000 * 1000};
    const itimerval timer{period, period};
    setitimer(ITIMER_REAL, &timer, nullptr);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        return kUsage;
    }
    const int probes = argc > 2 ? std::atoi(argv[2]) : 1;
    const int threads = argc > 3 ? std::atoi(argv[3]) : 0;
    frame::BindStandardOutput();
    SignalEvery(std::getenv("VANTORIL_SIGNAL_EVERY_MS"));
    int result = 0;
    if (threads > 0) {
        result = RunOnThreads(argv[1], probes, threads);
    } else {
        go = true;
        result = RunProbes(argv[1], probes);
    }
    const itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    frame::FlushOutput();
    if (signalsSeen > 0) {
        std::fprintf(stderr, "signals: %d\n", signalsSeen.load());
    }
    if (threads == 0 && result == 0) {
        std::fprintf(stderr, "refused with error %d\n", refusalError);
    }
    return result;
}
