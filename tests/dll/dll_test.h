// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

#pragma once

// What the tests of the built library share: the scripted peer's ports, sockets of the test's own, and
// an observation of the process's Winsock start-up state that changes nothing. Natively the Winsock
// names that the tests use stand for their POSIX counterparts.
#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

using SOCKET = int;
constexpr SOCKET INVALID_SOCKET = -1;
struct WSADATA { };
inline int WSAStartup(unsigned short, WSADATA*) { return 0; }
inline int WSACleanup() { return 0; }
inline int closesocket(SOCKET socket) { return close(socket); }
inline int WSAGetLastError() { return errno; }
#endif

#include <cstdlib>
#include <string>

namespace dlltest {

// The codes that the socket layer leaves behind where the tests look.
#ifdef _WIN32
constexpr int kTimedOut = WSAETIMEDOUT;
constexpr int kNegativeSendLength = WSAEINVAL;
constexpr int kNegativeReceiveLength = WSAEFAULT;
constexpr int kNoSuchSocket = WSAENOTSOCK;
#else
constexpr int kTimedOut = EAGAIN;
constexpr int kNegativeSendLength = EINVAL;
constexpr int kNegativeReceiveLength = EINVAL;
constexpr int kNoSuchSocket = EBADF;
#endif

inline int PeerPort() { return std::atoi(std::getenv("VANTORIL_PEER_PORT") ?: "0"); }
inline int ClosedPort() { return std::atoi(std::getenv("VANTORIL_CLOSED_PORT") ?: "0"); }

// Pattern byte i of a stream the peer sends.
inline unsigned char PatternByte(long long i) { return static_cast<unsigned char>((i * 31 + 7) & 0xFF); }

#ifdef _WIN32
// True while the process holds at least one Winsock start-up: closesocket(INVALID_SOCKET) then fails
// with WSAENOTSOCK, and without one with WSANOTINITIALISED.
inline bool WinsockStarted()
{
    closesocket(INVALID_SOCKET);
    return WSAGetLastError() != WSANOTINITIALISED;
}
#endif

// A TCP socket of the test's own, connected to the peer, after sending it one command line. The caller
// holds a start-up of its own while it uses this.
inline SOCKET ConnectToPeer(const std::string& command)
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<unsigned short>(PeerPort()));
    to.sin_addr.s_addr = inet_addr("127.0.0.1");
    if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    const std::string line = command + "\n";
    send(s, line.data(), static_cast<int>(line.size()), 0);
    return s;
}

} // namespace dlltest
