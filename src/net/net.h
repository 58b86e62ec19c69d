#pragma once

#include <winsock2.h>

// The socket and clock services: the only door to Winsock and GetTickCount. One function per
// operation and no logic, so that tests can put a scripted fake behind the same declarations.
namespace net {

int Startup(WORD version, WSADATA* data);
int Cleanup();
SOCKET OpenSocket(int family, int type, int protocol);
int CloseSocket(SOCKET socket);
hostent* GetHostByName(const char* name);
char* InetNtoa(in_addr address);
unsigned long InetAddr(const char* text);
u_short Htons(u_short value);
int Connect(SOCKET socket, const sockaddr* address, int length);
int SendTo(SOCKET socket, const char* data, int length, int flags, const sockaddr* to, int toLength);
int Select(int count, fd_set* read, fd_set* write, fd_set* except, timeval* limit);
int RecvFrom(SOCKET socket, char* buffer, int length, int flags, sockaddr* from, int* fromLength);
int IoctlSocket(SOCKET socket, long command, u_long* argument);
int SetSockOpt(SOCKET socket, int level, int name, const char* value, int length);
int Send(SOCKET socket, const char* data, int length, int flags);
int Recv(SOCKET socket, char* buffer, int length, int flags);
int LastError();
DWORD TickCount();

} // namespace net
