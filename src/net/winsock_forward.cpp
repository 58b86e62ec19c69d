// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

#include "net/net.h"

// The services that only hand their arguments on to Winsock or the kernel: each compiles to a jump
// into the import (a register widened at most), with no frame of its own, so a fault past it unwinds
// straight to its caller. x64 needs no unwind data for such a leaf and the build gives it none; a
// service with a frame (or a call) belongs in winsock.cpp, which keeps its unwind data.
namespace net {

int Startup(WORD version, WSADATA* data) { return ::WSAStartup(version, data); }
int Cleanup() { return ::WSACleanup(); }
SOCKET OpenSocket(int family, int type, int protocol) { return ::socket(family, type, protocol); }
int CloseSocket(SOCKET socket) { return ::closesocket(socket); }
hostent* GetHostByName(const char* name) { return ::gethostbyname(name); }
char* InetNtoa(in_addr address) { return ::inet_ntoa(address); }
unsigned long InetAddr(const char* text) { return ::inet_addr(text); }
#ifndef _WIN64
u_short Htons(u_short value) { return ::htons(value); }
#endif

int Connect(SOCKET socket, const sockaddr* address, int length) { return ::connect(socket, address, length); }

int SendTo(SOCKET socket, const char* data, int length, int flags, const sockaddr* to, int toLength)
{
    return ::sendto(socket, data, length, flags, to, toLength);
}

int RecvFrom(SOCKET socket, char* buffer, int length, int flags, sockaddr* from, int* fromLength)
{
    return ::recvfrom(socket, buffer, length, flags, from, fromLength);
}

int IoctlSocket(SOCKET socket, long command, u_long* argument)
{
    return ::ioctlsocket(socket, command, argument);
}

int SetSockOpt(SOCKET socket, int level, int name, const char* value, int length)
{
    return ::setsockopt(socket, level, name, value, length);
}

int LastError() { return ::WSAGetLastError(); }
DWORD TickCount() { return ::GetTickCount(); }
// The slot that WSAGetLastError reads.
void LeaveTimedOut() { SetLastError(WSAETIMEDOUT); }

} // namespace net
