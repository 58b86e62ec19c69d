// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

// The platform's part of the concurrent connects on POSIX.
#include "concurrent.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

namespace concurrent {
namespace {

sockaddr_in Loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<unsigned short>(port));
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

// A ping socket where the kernel admits the caller (it sets the identifier), else a raw one.
int OpenIcmp(bool& datagram)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    datagram = s >= 0;
    if (s < 0) {
        s = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    }
    return s;
}

bool Probe(unsigned short identifier, unsigned short sequence)
{
    bool datagram = false;
    const int s = OpenIcmp(datagram);
    if (s < 0) {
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
    if (sendto(s, request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
        static_cast<ssize_t>(sizeof request)) {
        // Within 5 s, the reply with the request's sequence (a raw socket: also its identifier).
        const int header = datagram ? 0 : 20;
        for (int waits = 0; waits < 1000 && !answered; ++waits) {
            pollfd wait{s, POLLIN, 0};
            if (poll(&wait, 1, 5000) <= 0) {
                break;
            }
            unsigned char reply[324];
            const ssize_t got = recv(s, reply, sizeof reply, 0);
            answered = got >= header + 8 && reply[header] == 0 &&
                std::memcmp(reply + header + 6, request + 6, 2) == 0 &&
                (datagram || std::memcmp(reply + header + 4, request + 4, 2) == 0);
        }
    }
    close(s);
    return answered;
}

} // namespace

double Seconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
}

bool StartSockets() { return true; }

int StartListener()
{
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(0);
    socklen_t length = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 512) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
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
    for (auto& thread : threads) {
        thread.join();
    }
}

bool RawProbeAndConnect(int port, unsigned short identifier, unsigned short sequence)
{
    if (!Probe(identifier, sequence)) {
        return false;
    }
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    const sockaddr_in to = Loopback(port);
    const bool connected = s >= 0 && connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
    if (s >= 0) {
        close(s);
    }
    return connected;
}

} // namespace concurrent
