#pragma once

// What the tests of the built DLL share: the scripted peer's ports, sockets of the test's own, and
// an observation of the process's Winsock start-up state that changes nothing.
#include <winsock2.h>
#include <windows.h>

#include <cstdlib>
#include <string>

namespace dlltest {

inline int PeerPort() { return std::atoi(std::getenv("VANTORIL_PEER_PORT") ?: "0"); }
inline int ClosedPort() { return std::atoi(std::getenv("VANTORIL_CLOSED_PORT") ?: "0"); }

// Pattern byte i of a stream the peer sends.
inline unsigned char PatternByte(long long i) { return static_cast<unsigned char>((i * 31 + 7) & 0xFF); }

// True while the process holds at least one Winsock start-up: closesocket(INVALID_SOCKET) then fails
// with WSAENOTSOCK, and without one with WSANOTINITIALISED.
inline bool WinsockStarted()
{
    closesocket(INVALID_SOCKET);
    return WSAGetLastError() != WSANOTINITIALISED;
}

// A TCP socket of the test's own, connected to the peer, after sending it one command line. The caller
// holds a start-up of its own while it uses this.
inline SOCKET ConnectToPeer(const std::string& command)
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<u_short>(PeerPort()));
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
