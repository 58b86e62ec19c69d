// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

// Opening and closing connections, with the library's Winsock start-ups: one for the probe, held while
// it runs, and one that every open connection carries until it is disconnected.
#include "Vantoril.h"
#include "frame/lock.h"
#include "frame/output.h"
#include "net/net.h"
#include "connection/startups.h"
#include "probe/probe.h"

namespace {

constexpr WORD kProbeVersion = 0x0101;
constexpr WORD kConnectionVersion = 0x0202;
constexpr BYTE kRequiredMajor = 2;
constexpr BYTE kRequiredMinor = 2;

// "加载Winsock失败!\n" in code page 936, written as it stands.
constexpr const char* kStartupFailed = "\xBC\xD3\xD4\xD8Winsock\xCA\xA7\xB0\xDC!\n";

// Winsock must count start-ups per process, but Wine's count is a plain global that concurrent
// start-ups and clean-ups can corrupt, and a count that falls to 0 closes every socket of the process.
// The library's own start-ups and clean-ups therefore take turns.
constinit frame::Lock startupLock;

bool TakeStartup(WORD version, WSADATA* data)
{
    frame::LockGuard guard(startupLock);
    return net::Startup(version, data) == 0;
}

int ReleaseStartup()
{
    frame::LockGuard guard(startupLock);
    return net::Cleanup();
}

bool GrantedExactly22(const WSADATA& data)
{
    return LOBYTE(data.wVersion) == kRequiredMajor && HIBYTE(data.wVersion) == kRequiredMinor;
}

} // namespace

// The steps that QBL_ConnectWithin shares.
namespace connection {

VANTORIL_CONNECT_STEP void ReleaseStartupKeepingError()
{
    const int error = net::CallerError();
    ReleaseStartup();
    net::LeaveCallerError(error);
}

VANTORIL_CONNECT_STEP int ProbeUnderOwnStartup(const char* host, in_addr* resolved)
{
    WSADATA data;
    const bool started = TakeStartup(kProbeVersion, &data);
    if (!started) {
        // The probe still runs: another start-up in the process may carry it.
        frame::Print("%s", kStartupFailed);
    }
    const int mayConnect = ProbeHost(host, resolved);
    if (started) {
        ReleaseStartupKeepingError();
    }
    return mayConnect;
}

VANTORIL_CONNECT_STEP bool TakeConnectionStartup()
{
    WSADATA data;
    if (!TakeStartup(kConnectionVersion, &data)) {
        return false;
    }
    if (!GrantedExactly22(data)) {
        ReleaseStartup();
        return false;
    }
    return true;
}

VANTORIL_CONNECT_STEP void CloseKeepingError(SOCKET socket)
{
    const int error = net::CallerError();
    net::CloseSocket(socket);
    net::LeaveCallerError(error);
}

} // namespace connection

namespace {

using namespace connection;

// Connects under the connection start-up that the caller holds; INVALID_SOCKET when it did not.
SOCKET ConnectStream(const char* host, int port)
{
    const SOCKET socket = net::OpenSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (socket == INVALID_SOCKET) {
        return INVALID_SOCKET;
    }
    sockaddr_in destination{};
    destination.sin_addr.s_addr = net::InetAddr(host);
    destination.sin_family = AF_INET;
    destination.sin_port = net::Htons(static_cast<u_short>(port & 0xFFFF));
    if (net::Connect(socket, reinterpret_cast<const sockaddr*>(&destination), sizeof destination) ==
        SOCKET_ERROR) {
        CloseKeepingError(socket);
        return INVALID_SOCKET;
    }
    return socket;
}

bool NamesNoSocket(int handle) { return handle == 0 || net::SocketOf(handle) == INVALID_SOCKET; }

} // namespace

extern "C" int WINAPI QBL_Connect(const char* host, int port)
{
    if (host == nullptr) {
        net::LeaveRefusal(net::Refusal::NullHost);
        return 0;
    }
    in_addr unused;
    if (ProbeUnderOwnStartup(host, &unused) == 0) {
        return 0;
    }
    if (!TakeConnectionStartup()) {
        return 0;
    }
    const SOCKET socket = ConnectStream(host, port);
    if (socket == INVALID_SOCKET) {
        ReleaseStartupKeepingError();
        return 0;
    }
    return net::HandleOf(socket);
}

extern "C" int WINAPI QBL_Disconnect(int handle)
{
    // A stray or repeated disconnect must not release the start-up that another connection carries.
    if (NamesNoSocket(handle)) {
        return SOCKET_ERROR;
    }
    if (net::CloseSocket(net::SocketOf(handle)) == SOCKET_ERROR && net::LastError() == WSAENOTSOCK) {
        return SOCKET_ERROR;
    }
    return ReleaseStartup();
}
