// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

// The platform's part of the concurrent connects on Windows (under Wine here).
#include "concurrent.h"

#include "raw_probe.h"

#include <winsock2.h>
#include <windows.h>

#include <vector>

namespace concurrent {
namespace {

// Port 0 asks bind for a free port, while the connecting side passes the listener's real one.
sockaddr_in Loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<u_short>(port));
    return address;
}

// Thread body of the listener. The socket handle itself travels in the pointer argument, so
// nothing has to be kept alive for it; the loop has no exit and runs until the process ends.
DWORD WINAPI Accept(void* argument)
{
    const SOCKET listener = reinterpret_cast<SOCKET>(argument);
    for (;;) {
        const SOCKET accepted = accept(listener, nullptr, nullptr);
        if (accepted != INVALID_SOCKET) {
            closesocket(accepted);
        }
    }
}

// CreateThread hands its thread a single pointer, so the body and its index are bundled here.
struct Job {
    void (*body)(int);
    int index;
};

DWORD WINAPI RunJob(void* argument)
{
    const Job* job = static_cast<const Job*>(argument);
    job->body(job->index);
    return 0;
}

} // namespace

double Seconds()
{
    LARGE_INTEGER now, frequency;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    // The frequency is in counts per second: 25000000 counts at 10000000 a second give 2.5.
    return static_cast<double>(now.QuadPart) / static_cast<double>(frequency.QuadPart);
}

bool StartSockets()
{
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

int StartListener()
{
    // main asks for the listener before it calls StartSockets, so Winsock has to be started here
    // too. WSAStartup may be called more than once in a process.
    if (!StartSockets()) {
        return 0;
    }
    const SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = Loopback(0);
    int length = sizeof address;
    if (listener == INVALID_SOCKET ||
        bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 512) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    // Closing the thread's handle does not stop the thread, it only gives up the means to wait for
    // it.
    CloseHandle(CreateThread(nullptr, 0, Accept, reinterpret_cast<void*>(listener), 0, nullptr));
    return ntohs(address.sin_port);
}

void OnThreads(int count, void (*body)(int index))
{
    // All jobs are added before the first thread starts, because a growing vector may move its
    // elements and the threads hold pointers into it. The vector also has to outlive the waits
    // below.
    std::vector<Job> jobs;
    for (int i = 0; i < count; ++i) {
        jobs.push_back(Job{body, i});
    }
    std::vector<HANDLE> threads;
    for (Job& job : jobs) {
        threads.push_back(CreateThread(nullptr, 0, RunJob, &job, 0, nullptr));
    }
    for (HANDLE thread : threads) {
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }
}

bool RawProbeAndConnect(int port)
{
    int error = 0;
    // Unlike the POSIX side, only the raw kind of socket is requested. Any result but 1 ends the
    // call before a TCP connect is tried.
    if (raw_probe(htonl(INADDR_LOOPBACK), RAW_PROBE_RAW, nullptr, nullptr, &error) != 1) {
        return false;
    }
    const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    const sockaddr_in to = Loopback(port);
    const bool connected =
        s != INVALID_SOCKET && connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
    if (s != INVALID_SOCKET) {
        closesocket(s);
    }
    return connected;
}

} // namespace concurrent
