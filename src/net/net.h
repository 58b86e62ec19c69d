// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

#pragma once

#ifdef _WIN32
#include <winsock2.h>
#else
#include "net/posix_types.h"
#endif

#include <stdint.h>

// The socket and clock services: the only door to Winsock and GetTickCount. One function per
// operation and no logic, so that tests can put a scripted fake behind the same declarations.
namespace net {

// The interface carries a socket as a 32-bit int. Widening sign-extends, so that -1 stays
// INVALID_SOCKET where SOCKET is 64 bits wide; real socket values fit in 32 bits and round-trip.
inline SOCKET SocketOf(int handle) { return static_cast<SOCKET>(static_cast<intptr_t>(handle)); }
inline int HandleOf(SOCKET socket) { return static_cast<int>(socket); }

int Startup(WORD version, WSADATA* data);
int Cleanup();
SOCKET OpenSocket(int family, int type, int protocol);
int CloseSocket(SOCKET socket);
hostent* GetHostByName(const char* name);
char* InetNtoa(in_addr address);
unsigned long InetAddr(const char* text);
u_short Htons(u_short value);
int Connect(SOCKET socket, const sockaddr* address, int length);
// A connect that does not block its caller: StartConnect makes the socket non-blocking and begins the
// connect, WaitConnected waits for its end for at most `limitMs` milliseconds. Each yields kConnected (the
// socket blocking again), kConnectPending (not yet: the limit passed or a signal came first) or
// SOCKET_ERROR, with the connect's own error code when the connect failed.
inline constexpr int kConnected = 0;
inline constexpr int kConnectPending = 1;
int StartConnect(SOCKET socket, const sockaddr* address, int length);
int WaitConnected(SOCKET socket, DWORD limitMs);
// Leaves the platform's code of a connect that timed out (WSAETIMEDOUT, ETIMEDOUT) for the caller.
void LeaveTimedOut();
int SendTo(SOCKET socket, const char* data, int length, int flags, const sockaddr* to, int toLength);
// The probe's wait: until the socket is readable, for at most `limitMs` milliseconds. SOCKET_ERROR on
// failure, 0 when the limit passed, above 0 when readable.
int WaitReadable(SOCKET socket, DWORD limitMs);
int RecvFrom(SOCKET socket, char* buffer, int length, int flags, sockaddr* from, int* fromLength);
int IoctlSocket(SOCKET socket, long command, u_long* argument);
int SetSockOpt(SOCKET socket, int level, int name, const char* value, int length);
int Send(SOCKET socket, const char* data, int length, int flags);
int Recv(SOCKET socket, char* buffer, int length, int flags);
int LastError();
DWORD TickCount();

// Why QBL_Connect gave up before its TCP step.
enum class Refusal { NullHost, HostNotFound, SlowHost, ProbeSocket };

// The error code that QBL_Connect leaves to its caller when it returns 0: on POSIX errno, set to a
// refusal's own code, or the TCP step's code kept across the clean-up after it. Winsock's callers keep the
// codes that Winsock leaves, as they always have, but for a slow host, which no call failed for: 0 there,
// whatever a receive of a datagram that did not count left. The rest do nothing and compile to nothing.
#ifdef _WIN32
inline void LeaveRefusal(Refusal why)
{
    if (why == Refusal::SlowHost) {
        SetLastError(0);
    }
}
inline int CallerError() { return 0; }
inline void LeaveCallerError(int) { }
#else
void LeaveRefusal(Refusal why);
int CallerError();
void LeaveCallerError(int code);
#endif

} // namespace net
