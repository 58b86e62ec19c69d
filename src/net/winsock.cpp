#include "net/net.h"

namespace net {
namespace {

// A negative count is refused before it reaches Winsock, with the code that 32-bit Winsock gives it:
// the 64-bit Winsock of Wine takes it as a huge unsigned count, sends what lies beyond the caller's
// buffer and only then fails. The last-error slot is the one WSAGetLastError reads.
int RefusedCount(int error)
{
    SetLastError(static_cast<DWORD>(error));
    return SOCKET_ERROR;
}

} // namespace

int Startup(WORD version, WSADATA* data) { return ::WSAStartup(version, data); }
int Cleanup() { return ::WSACleanup(); }
SOCKET OpenSocket(int family, int type, int protocol) { return ::socket(family, type, protocol); }
int CloseSocket(SOCKET socket) { return ::closesocket(socket); }
hostent* GetHostByName(const char* name) { return ::gethostbyname(name); }
char* InetNtoa(in_addr address) { return ::inet_ntoa(address); }
unsigned long InetAddr(const char* text) { return ::inet_addr(text); }
u_short Htons(u_short value) { return ::htons(value); }

int Connect(SOCKET socket, const sockaddr* address, int length) { return ::connect(socket, address, length); }

int SendTo(SOCKET socket, const char* data, int length, int flags, const sockaddr* to, int toLength)
{
    return ::sendto(socket, data, length, flags, to, toLength);
}

// A set that holds the one socket and a count of 1, which Winsock ignores.
int WaitReadable(SOCKET socket, DWORD limitMs)
{
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(socket, &readable);
    timeval limit{static_cast<long>(limitMs / 1000), static_cast<long>(limitMs % 1000 * 1000)};
    return ::select(1, &readable, nullptr, nullptr, &limit);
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

int Send(SOCKET socket, const char* data, int length, int flags)
{
    return length < 0 ? RefusedCount(WSAEINVAL) : ::send(socket, data, length, flags);
}

int Recv(SOCKET socket, char* buffer, int length, int flags)
{
    return length < 0 ? RefusedCount(WSAEFAULT) : ::recv(socket, buffer, length, flags);
}

int LastError() { return ::WSAGetLastError(); }
DWORD TickCount() { return ::GetTickCount(); }

} // namespace net
