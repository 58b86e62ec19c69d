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

// A probe that passed the host unjudged resolved nothing: the connection resolves the name itself, and
// one that does not resolve is refused as the probe refuses it.
bool ResolveUnlessProbed(const char* host, in_addr* address)
{
    if (address->s_addr != INADDR_NONE) {
        return true;
    }
    const hostent* entry = net::GetHostByName(host);
    if (entry == nullptr) {
        net::LeaveRefusal(net::Refusal::HostNotFound);
        return false;
    }
    *address = *reinterpret_cast<const in_addr*>(entry->h_addr_list[0]);
    return true;
}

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

// Connects under the connection start-up that the caller holds; INVALID_SOCKET when it did not.
SOCKET ConnectStreamWithin(in_addr address, int port, DWORD timeoutMs)
{
    const SOCKET socket = net::OpenSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (socket == INVALID_SOCKET) {
        return INVALID_SOCKET;
    }
    sockaddr_in destination{};
    destination.sin_addr = address;
    destination.sin_family = AF_INET;
    destination.sin_port = net::Htons(static_cast<u_short>(port & 0xFFFF));
    if (ConnectBefore(socket, destination, timeoutMs) == SOCKET_ERROR) {
        CloseKeepingError(socket);
        return INVALID_SOCKET;
    }
    return socket;
}

} // namespace

extern "C" int WINAPI QBL_ConnectWithin(const char* host, int port, unsigned int timeoutMs)
{
    if (host == nullptr) {
        net::LeaveRefusal(net::Refusal::NullHost);
        return 0;
    }
    in_addr address;
    address.s_addr = INADDR_NONE;
    if (ProbeUnderOwnStartup(host, &address) == 0) {
        return 0;
    }
    if (!TakeConnectionStartup()) {
        return 0;
    }
    const SOCKET socket =
        ResolveUnlessProbed(host, &address) ? ConnectStreamWithin(address, port, timeoutMs) : INVALID_SOCKET;
    if (socket == INVALID_SOCKET) {
        ReleaseStartupKeepingError();
        return 0;
    }
    return net::HandleOf(socket);
}
