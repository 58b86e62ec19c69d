// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

// The platform's part of the concurrent connects on POSIX.
#include "concurrent.h"

#include "raw_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace concurrent {
namespace {

// Address and port are stored in network byte order. Port 0, as the listener passes, makes bind
// choose a free port.
sockaddr_in Loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<unsigned short>(port));
    return address;
}

} // namespace

double Seconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // 5 s and 250000000 ns give 5.25.
    return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
}

bool StartSockets() { return true; }

int StartListener()
{
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(0);
    socklen_t length = sizeof address;
    // The calls run left to right and stop at the first failure. getsockname must come last: it
    // replaces the 0 in address.sin_port with the port that bind chose, which the return below
    // reads.
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 512) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    // The descriptor is captured by value because the local is gone once this function returns.
    // The loop has no exit, so the detached thread accepts until the process ends; a failed accept
    // is simply tried again.
    std::thread([listener] {
        for (;;) {
            const int accepted = accept(listener, nullptr, nullptr);
            if (accepted >= 0) {
                close(accepted);
            }
        }
    }).detach();
    return ntohs(address.sin_port);
}

void OnThreads(int count, void (*body)(int index))
{
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        threads.emplace_back(body, i);
    }
    // Every thread must be joined before the vector goes: destroying a std::thread that is still
    // joinable terminates the process.
    for (auto& thread : threads) {
        thread.join();
    }
}

bool RawProbeAndConnect(int port)
{
    // A ping socket first where the kernel admits the caller: a raw one sees every thread's replies.
    int error = 0;
    if (raw_probe(htonl(INADDR_LOOPBACK), RAW_PROBE_PING | RAW_PROBE_RAW | RAW_PROBE_PING_FIRST, nullptr,
            nullptr, &error) != 1) {
        return false;
    }
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    const sockaddr_in to = Loopback(port);
    // connect is tried only on a valid descriptor, and the close below runs whether or not it
    // succeeded.
    const bool connected = s >= 0 && connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
    if (s >= 0) {
        close(s);
    }
    return connected;
}

} // namespace concurrent
