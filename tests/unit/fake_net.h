// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

#pragma once

// A scripted stand-in for the socket and clock services. Every call is written to fake::log as one
// readable line, then answered by a handler that a test may replace; the defaults succeed.
#include "net/net.h"

#include <functional>
#include <string>
#include <vector>

#ifndef _WIN32
// The Winsock codes that tests hand to the logic, which only passes them on to its messages; on POSIX
// they keep their Windows values. The two that the logic tells apart come from the library's own names.
inline constexpr int WSAEINVAL = 10022;
inline constexpr int WSAEFAULT = 10014;
inline constexpr int WSAEMFILE = 10024;
inline constexpr int WSAENETDOWN = 10050;
inline constexpr int WSAENOBUFS = 10055;
inline constexpr int WSAECONNRESET = 10054;
inline constexpr int WSAETIMEDOUT = 10060;
inline constexpr int WSAECONNREFUSED = 10061;
inline constexpr int WSAEHOSTUNREACH = 10065;
inline constexpr int WSASYSNOTREADY = 10091;
inline constexpr int WSAVERNOTSUPPORTED = 10092;
inline constexpr int WSANOTINITIALISED = 10093;
#endif

namespace fake {

struct Net {
    std::vector<std::string> log;
    int lastError = 0; // what LastError() reports
    int startups = 0;  // successful Startup minus Cleanup, as Winsock counts them
    DWORD tick = 0;    // what TickCount() reports unless `tickCount` is replaced

    std::function<int(WORD version, WSADATA* data)> startup;
    std::function<int()> cleanup;
    std::function<SOCKET(int family, int type, int protocol)> openSocket;
    std::function<int(SOCKET)> closeSocket;
    std::function<hostent*(const char* name)> getHostByName;
    std::function<unsigned long(const char* text)> inetAddr;
    std::function<int(SOCKET, const sockaddr_in& to)> connect;
    std::function<int(SOCKET, const sockaddr_in& to)> startConnect;
    std::function<int(SOCKET, DWORD limitMs)> waitConnected;
    std::function<int(SOCKET, const unsigned char* data, int length, const sockaddr_in& to)> sendTo;
    std::function<int(SOCKET, DWORD limitMs)> waitReadable;
    std::function<int(SOCKET, char* buffer, int length, sockaddr_in* from, int* fromLength)> recvFrom;
    std::function<int(SOCKET, long command, u_long* argument)> ioctlSocket;
    std::function<int(SOCKET, int level, int name, const char* value, int length)> setSockOpt;
    std::function<int(SOCKET, const char* data, int length)> send;
    std::function<int(SOCKET, char* buffer, int length)> recv;
    std::function<DWORD()> tickCount;
};

extern Net net;

#ifndef _WIN32
// What LeaveRefusal leaves in the fake's error slot: a code of the fake's own per refusal, apart from
// every Winsock and errno value, so that a test sees which refusal was left and that nothing replaced it.
constexpr int RefusalError(::net::Refusal why) { return 90000 + static_cast<int>(why); }
#endif

// Back to the defaults, with an empty log; called by every test fixture.
void Reset();

// The lines of the log that start with `prefix`, e.g. Calls("send(").
std::vector<std::string> Calls(const std::string& prefix);

// A resolver entry for a dotted IPv4 address, and optionally a second one after it; valid until the
// next call. Null when the first is no dotted address.
hostent* HostEntry(const char* dotted, const char* alsoDotted = nullptr);

std::string Dotted(in_addr address);

} // namespace fake
