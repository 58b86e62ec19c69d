// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

// The platform's part of the concurrent connects on Windows (under Wine here).
#include "concurrent.h"

#include <winsock2.h>
#include <windows.h>

#include <cstring>
#include <vector>

namespace concurrent {
namespace {

sockaddr_in Loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<u_short>(port));
    return address;
}

unsigned short Checksum(const unsigned char* data, int length)
{
    unsigned long sum = 0;
    for (int i = 0; i + 1 < length; i += 2) {
        sum += data[i] << 8 | data[i + 1];
    }
    sum = (sum & 0xFFFF) + (sum >> 16);
    sum += sum >> 16;
    return static_cast<unsigned short>(~sum);
}

bool Probe(unsigned short identifier, unsigned short sequence)
{
    const SOCKET s = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (s == INVALID_SOCKET) {
        return false;
    }
    unsigned char request[48] = {8, 0};
    request[4] = static_cast<unsigned char>(identifier >> 8);
    request[5] = static_cast<unsigned char>(identifier);
    request[6] = static_cast<unsigned char>(sequence >> 8);
    request[7] = static_cast<unsigned char>(sequence);
    const unsigned short sum = Checksum(request, sizeof request);
    request[2] = static_cast<unsigned char>(sum >> 8);
    request[3] = static_cast<unsigned char>(sum);
    const sockaddr_in to = Loopback(0);
    bool answered = false;
    if (sendto(s, reinterpret_cast<const char*>(request), sizeof request, 0,
            reinterpret_cast<const sockaddr*>(&to), sizeof to) == static_cast<int>(sizeof request)) {
        for (int waits = 0; waits < 1000 && !answered; ++waits) {
            fd_set readable;
            FD_ZERO(&readable);
            FD_SET(s, &readable);
            timeval limit{5, 0};
            if (select(1, &readable, nullptr, nullptr, &limit) <= 0) {
                break;
            }
            char reply[324];
            const int got = recv(s, reply, sizeof reply, 0);
            answered = got >= 28 && reply[20] == 0 && std::memcmp(reply + 24, request + 4, 4) == 0;
        }
    }
    closesocket(s);
    return answered;
}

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
    return static_cast<double>(now.QuadPart) / static_cast<double>(frequency.QuadPart);
}

bool StartSockets()
{
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

int StartListener()
{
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
    CloseHandle(CreateThread(nullptr, 0, Accept, reinterpret_cast<void*>(listener), 0, nullptr));
    return ntohs(address.sin_port);
}

void OnThreads(int count, void (*body)(int index))
{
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

bool RawProbeAndConnect(int port, unsigned short identifier, unsigned short sequence)
{
    if (!Probe(identifier, sequence)) {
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
