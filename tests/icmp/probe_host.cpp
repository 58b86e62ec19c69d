// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

// Runs the library's probe against real Winsock: probe_host HOST [PROBES [THREADS]]. Its standard output
// carries the probe's lines exactly as the library writes them; the exit code is the last probe's result.
// With THREADS, that many threads each run PROBES probes at once, all released together. A refusal by
// the last probe of the main thread says on standard error which error code it left.
#include "frame/output.h"
#include "net/net.h"
#include "probe/probe.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr int kUsage = 2;
constexpr int kNoStartup = 3;
constexpr WORD kProbeVersion = 0x0101;

struct Prober {
    const char* host = nullptr;
    int probes = 1;
    HANDLE go = nullptr;
    int result = 0;
    int error = 0; // what the last refusal left, read on the probing thread at once
};

DWORD WINAPI RunProbes(void* argument)
{
    auto* prober = static_cast<Prober*>(argument);
    if (prober->go != nullptr) {
        WaitForSingleObject(prober->go, INFINITE);
    }
    for (int i = 0; i < prober->probes; ++i) {
        prober->result = ProbeHost(prober->host);
        prober->error = prober->result == 0 ? WSAGetLastError() : 0;
    }
    return 0;
}

// Every thread's probes at once; yields 1 only when every thread's last probe passed.
int RunOnThreads(const char* host, int probes, int threads)
{
    const HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::vector<Prober> probers(threads, Prober{host, probes, go, 0, 0});
    std::vector<HANDLE> running;
    for (Prober& prober : probers) {
        running.push_back(CreateThread(nullptr, 0, RunProbes, &prober, 0, nullptr));
    }
    SetEvent(go);
    int result = 1;
    for (size_t i = 0; i < running.size(); ++i) {
        WaitForSingleObject(running[i], INFINITE);
        CloseHandle(running[i]);
        result &= probers[i].result;
    }
    CloseHandle(go);
    return result;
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
    WSADATA data;
    if (net::Startup(kProbeVersion, &data) != 0) {
        return kNoStartup;
    }
    Prober alone{argv[1], probes, nullptr, 0, 0};
    int result = 0;
    if (threads > 0) {
        result = RunOnThreads(argv[1], probes, threads);
    } else {
        RunProbes(&alone);
        result = alone.result;
        if (result == 0) {
            std::fprintf(stderr, "refused with error %d\n", alone.error);
        }
    }
    net::Cleanup();
    frame::FlushOutput();
    return result;
}
