// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

#include "net/net.h"

// The services with work of their own beside the Winsock call: each has a frame, and on x64 the unwind
// data that goes with it. The plain forwards are in winsock_forward.cpp.
namespace net {
namespace {

// A negative count is refused before it reaches Winsock, with the code that 32-bit Winsock gives it:
// the 64-bit Winsock of Wine takes it as a huge unsigned count, sends what lies beyond the caller's
// buffer and only then fails. The last-error slot is the one WSAGetLastError reads.
// Shared by both refusals on x64, where that is the smaller code and keeps the image in its file blocks;
// on x86 the inlined copies are smaller.
#ifdef _WIN64
[[gnu::noinline]]
#endif
int RefusedCount(int error)
{
    SetLastError(static_cast<DWORD>(error));
    return SOCKET_ERROR;
}

} // namespace

#ifdef _WIN64
// A byte swap of the library's own: on x64 it costs less than the import's slot and name, which keeps the
// import table within its file blocks.
u_short Htons(u_short value) { return static_cast<u_short>(value << 8 | value >> 8); }
#endif

// A set that holds the one socket and a count of 1, which Winsock ignores.
int WaitReadable(SOCKET socket, DWORD limitMs)
{
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(socket, &readable);
    timeval limit{static_cast<long>(limitMs / 1000), static_cast<long>(limitMs % 1000 * 1000)};
    return ::select(1, &readable, nullptr, nullptr, &limit);
}

int Send(SOCKET socket, const char* data, int length, int flags)
{
    return length < 0 ? RefusedCount(WSAEINVAL) : ::send(socket, data, length, flags);
}

int Recv(SOCKET socket, char* buffer, int length, int flags)
{
    return length < 0 ? RefusedCount(WSAEFAULT) : ::recv(socket, buffer, length, flags);
}

} // namespace net
