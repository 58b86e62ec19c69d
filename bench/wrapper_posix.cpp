// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

#include "wrapper.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

extern "C" {

int BenchWrapSend(int s, const char* data, int length)
{
    // One send may take only part: of 1000 bytes with 600 sent, the next pass offers the last 400.
    // A length of 0 returns 1 without a system call.
    while (length > 0) {
        const ssize_t sent = send(s, data, length, MSG_NOSIGNAL);
        if (sent <= 0) {
            return 0;
        }
        data += sent;
        length -= static_cast<int>(sent);
    }
    return 1;
}

int BenchWrapRecv(int s, char* buffer, int length) { return static_cast<int>(recv(s, buffer, length, 0)); }

int BenchWrapRecvExact(int s, char* buffer, int length)
{
    while (length > 0) {
        const ssize_t received = recv(s, buffer, length, 0);
        // 0 means the peer closed early; bytes already received stay in the buffer.
        if (received <= 0) {
            return 0;
        }
        buffer += received;
        length -= static_cast<int>(received);
    }
    return 1;
}

int BenchWrapSetTimeout(int s, unsigned timeoutMs)
{
    // A non-blocking socket would return at once, whatever the time-out.
    int blocking = 0;
    ioctl(s, FIONBIO, &blocking);
    // 2500 ms becomes 2 s and 500,000 microseconds; 0 removes the bound.
    const timeval bound{
        static_cast<time_t>(timeoutMs / 1000), static_cast<suseconds_t>(timeoutMs % 1000 * 1000)};
    return setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) == 0 ? 1 : 0;
}
}
