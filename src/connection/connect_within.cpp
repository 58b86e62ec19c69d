// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

// QBL_ConnectWithin: the connection of QBL_Connect, to the address that the probe resolved and within a
// deadline of the caller's. Built where the library exports it: Linux and the 64-bit DLL.
#include "Vantoril.h"
#include "connection/startups.h"
#include "net/net.h"

namespace {

using namespace connection;

// The longest wait the services take at once: without a deadline the wait is repeated until the end.
constexpr DWORD kNoLimitMs = 0xFFFFFFFF;

// Gives up with the platform's time-out code once `timeoutMs` has passed since the connect began; 0 waits
// for the connect's own end, as a blocking connect does.
int ConnectBefore(SOCKET socket, const sockaddr_in& destination, DWORD timeoutMs)
{
    const DWORD started = net::TickCount();
    int state =
        net::StartConnect(socket, reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
    while (state == net::kConnectPending) {
        const DWORD elapsed = net::TickCount() - started;
        if (timeoutMs != 0 && elapsed >= timeoutMs) {
            net::LeaveTimedOut();
            return SOCKET_ERROR;
        }
        state = net::WaitConnected(socket, timeoutMs != 0 ? timeoutMs - elapsed : kNoLimitMs);
    }
    return state;
}

} // namespace

extern "C" int WINAPI QBL_ConnectWithin(const char* host, int port, unsigned int timeoutMs)
{
    return ConnectAfterProbe(host, port, timeoutMs, ConnectBefore);
}
