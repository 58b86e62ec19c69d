// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

#include "net/net.h"

// The services of the connect with a deadline, which only the 64-bit DLL has: apart from winsock.cpp, so
// that the 32-bit DLL imports nothing that they call.
namespace net {
namespace {

// One socket in a set: Winsock reads the count and the sockets it gives, nothing beyond them.
void OnlyIn(fd_set* set, SOCKET socket)
{
    set->fd_count = 1;
    set->fd_array[0] = socket;
}

int SetBlocking(SOCKET socket)
{
    u_long nonBlocking = 0;
    return ::ioctlsocket(socket, FIONBIO, &nonBlocking);
}

} // namespace

// Winsock reports a connect that failed in the exception set, and its code as the socket's error.
int WaitConnected(SOCKET socket, DWORD limitMs)
{
    fd_set connected;
    fd_set failed;
    OnlyIn(&connected, socket);
    OnlyIn(&failed, socket);
    timeval limit{static_cast<long>(limitMs / 1000), static_cast<long>(limitMs % 1000 * 1000)};
    if (::select(1, nullptr, &connected, &failed, &limit) == SOCKET_ERROR) {
        return SOCKET_ERROR;
    }
    if (failed.fd_count != 0) {
        int error = 0;
        int length = sizeof error;
        ::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length);
        SetLastError(static_cast<DWORD>(error));
        return SOCKET_ERROR;
    }
    return connected.fd_count != 0 ? SetBlocking(socket) : kConnectPending;
}

// Non-blocking for the connect alone: the connection's socket blocks again once connected.
int StartConnect(SOCKET socket, const sockaddr* address, int length)
{
    u_long nonBlocking = 1;
    if (::ioctlsocket(socket, FIONBIO, &nonBlocking) == SOCKET_ERROR) {
        return SOCKET_ERROR;
    }
    if (::connect(socket, address, length) == 0) {
        return SetBlocking(socket);
    }
    return ::WSAGetLastError() == WSAEWOULDBLOCK ? kConnectPending : SOCKET_ERROR;
}

} // namespace net
