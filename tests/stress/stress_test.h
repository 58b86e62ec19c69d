#pragma once

// What the stress and fault tests share: connections through the DLL to the scripted peer, and
// observations of the process (start-up state, open sockets, handles) that change nothing.
#include "Vantoril.h"
#include "dll_test.h"

#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <string>

namespace stress {

constexpr unsigned kReceiveBoundMs = 10000;        // a fault in a test ends a receive instead of hanging it
constexpr unsigned kHighestHandleScanned = 0x2000; // Wine hands out the lowest free value

// A connection through QBL_Connect to the scripted peer, which is told its part; 0 when it failed.
inline int ConnectPeer(const std::string& command)
{
    const int handle = QBL_Connect("127.0.0.1", dlltest::PeerPort());
    if (handle == 0) {
        return 0;
    }
    const std::string line = command + "\n";
    if (QBL_SetTimeout(handle, kReceiveBoundMs) != 1 ||
        QBL_Send(handle, line.data(), static_cast<int>(line.size())) != 1) {
        QBL_Disconnect(handle);
        return 0;
    }
    return handle;
}

// The sockets open in the process, found by asking every possible handle value for its socket type.
// Needs a start-up in force (without one no socket can be open under Wine anyway).
inline int CountOpenSockets()
{
    int count = 0;
    for (unsigned value = 4; value < kHighestHandleScanned; value += 4) {
        int type = 0;
        int length = sizeof type;
        if (getsockopt(static_cast<SOCKET>(value), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type),
                &length) == 0) {
            ++count;
        }
    }
    return count;
}

// The process's open handles, counted by asking every possible handle value for its flags
// (GetProcessHandleCount yields 0 under Wine 8).
inline DWORD OpenHandles()
{
    DWORD count = 0;
    for (unsigned value = 4; value < kHighestHandleScanned; value += 4) {
        DWORD flags;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(value)), &flags)) {
            ++count;
        }
    }
    return count;
}

// A start-up of the test's own, so that sockets left open by a fault stay open to be counted (the
// last WSACleanup in a process closes every socket). Release() tells whether it was still held.
class OwnStartup {
public:
    OwnStartup()
    {
        WSADATA data;
        held_ = WSAStartup(0x0202, &data) == 0;
    }
    ~OwnStartup() { Release(); }
    OwnStartup(const OwnStartup&) = delete;
    OwnStartup& operator=(const OwnStartup&) = delete;

    bool Release()
    {
        const bool wasHeld = held_ && WSACleanup() == 0;
        held_ = false;
        return wasHeld;
    }

private:
    bool held_;
};

// Byte i of the stream that the scripted peer sends.
inline unsigned char Pattern(long long i) { return dlltest::PatternByte(i); }

} // namespace stress
