// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

// The transfer operations on a connected socket. They keep no state, print nothing and leave the
// socket's error code as the failing call set it.
#include "Vantoril.h"
#include "net/net.h"
#include "stream/entry.h"

extern "C" [[VANTORIL_TRANSFER_HOT]] int WINAPI QBL_SetTimeout(int handle, unsigned int timeoutMs)
{
    u_long blocking = 0;
    // The mode change is not examined: only the time-out decides the result.
    net::IoctlSocket(net::SocketOf(handle), FIONBIO, &blocking);
    const int result = net::SetSockOpt(net::SocketOf(handle), SOL_SOCKET, SO_RCVTIMEO,
        reinterpret_cast<const char*>(&timeoutMs), sizeof timeoutMs);
    return result != SOCKET_ERROR ? 1 : 0;
}

extern "C" [[VANTORIL_TRANSFER_HOT]] int WINAPI QBL_Send(int handle, const char* data, int length)
{
    const char* position = data;
    int remaining = length;
    for (;;) {
        const int sent = net::Send(net::SocketOf(handle), position, remaining, 0);
        if (sent < 0 || sent > remaining) {
            return 0;
        }
        if (sent == remaining) {
            return 1;
        }
        position += sent;
        remaining -= sent;
    }
}

namespace {

// What QBL_Recv does, with its null test and its result; every receive of QBL_RecvExpectSizeData is one.
[[gnu::always_inline, VANTORIL_TRANSFER_HOT]] inline int ReceiveOnce(int handle, char* buffer, int* size)
{
    // A null size address cannot carry the room or the result; fail like a null buffer.
    if (buffer == nullptr || size == nullptr) {
        return 0;
    }
    *size = net::Recv(net::SocketOf(handle), buffer, *size, 0);
    return *size >= 0 ? 1 : 0;
}

} // namespace

extern "C" [[VANTORIL_RECEIVE_ENTRY]] int WINAPI QBL_Recv(int handle, char* buffer, int* size)
{
    return ReceiveOnce(handle, buffer, size);
}

extern "C" [[VANTORIL_TRANSFER_HOT]] int WINAPI QBL_RecvExpectSizeData(int handle, char* buffer, int expected)
{
    char* position = buffer;
    int remaining = expected;
    for (;;) {
        int received = remaining;
        if (VANTORIL_OWN_RECEIVE(handle, position, &received) == 0) {
            return 0;
        }
        if (received >= remaining) {
            return 1;
        }
        // The peer closed before the count was complete: 1 must mean that all of it is there.
        if (received == 0) {
            return 0;
        }
        position += received;
        remaining -= received;
    }
}
