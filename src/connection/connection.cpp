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
// 2.2, major version in the low byte as Winsock writes it.
constexpr WORD kRequiredVersion = 0x0202;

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
    // Both bytes at once: one comparison of the word.
    return data.wVersion == kRequiredVersion;
}

[[gnu::always_inline]] inline void ReleaseStartupKeepingError()
{
    const int error = net::CallerError();
    ReleaseStartup();
    net::LeaveCallerError(error);
}

[[gnu::always_inline]] inline int ProbeUnderOwnStartup(const char* host, in_addr* resolved)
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

// False when no start-up is held, also when Winsock grants any version but 2.2.
[[gnu::always_inline]] inline bool TakeConnectionStartup()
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

[[gnu::always_inline]] inline void CloseKeepingError(SOCKET socket)
{
    const int error = net::CallerError();
    net::CloseSocket(socket);
    net::LeaveCallerError(error);
}

// QBL_Connect's connect blocks until it ends.
int ConnectBlocking(SOCKET socket, const sockaddr_in& destination, DWORD)
{
    return net::Connect(socket, reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
}

// QBL_Connect aims at the host as written, read as a dotted address once its socket is open; the connect
// with a deadline at the address that the probe resolved.
[[gnu::always_inline]] inline bool AimsAtTheHostAsWritten(connection::Connect connect)
{
    return connect == ConnectBlocking;
}

// A probe that passed the host unjudged resolved nothing: the connection resolves the name itself, and
// one that does not resolve is refused as the probe refuses it.
[[gnu::always_inline]] inline bool ResolveUnlessProbed(const char* host, in_addr* address)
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

// Connects under the connection start-up that the caller holds; INVALID_SOCKET when it did not.
[[gnu::always_inline]] inline SOCKET ConnectStream(
    const char* host, in_addr address, int port, connection::Connect connect, DWORD timeoutMs)
{
    const bool asWritten = AimsAtTheHostAsWritten(connect);
    if (!asWritten && !ResolveUnlessProbed(host, &address)) {
        return INVALID_SOCKET;
    }
    const SOCKET socket = net::OpenSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (socket == INVALID_SOCKET) {
        return INVALID_SOCKET;
    }
    sockaddr_in destination{};
    destination.sin_addr.s_addr = asWritten ? net::InetAddr(host) : address.s_addr;
    destination.sin_family = AF_INET;
    destination.sin_port = net::Htons(static_cast<u_short>(port & 0xFFFF));
    if (connect(socket, destination, timeoutMs) == SOCKET_ERROR) {
        CloseKeepingError(socket);
        return INVALID_SOCKET;
    }
    return socket;
}

} // namespace

namespace connection {

VANTORIL_CONNECT_STEP int ConnectAfterProbe(const char* host, int port, DWORD timeoutMs, Connect connect)
{
    if (host == nullptr) {
        net::LeaveRefusal(net::Refusal::NullHost);
        return 0;
    }
    // Only a resolve reads what the probe left: the 32-bit DLL, which has none, stores nothing.
    in_addr probed;
    if (!AimsAtTheHostAsWritten(connect)) {
        probed.s_addr = INADDR_NONE;
    }
    if (ProbeUnderOwnStartup(host, &probed) == 0) {
        return 0;
    }
    if (!TakeConnectionStartup()) {
        return 0;
    }
    const SOCKET socket = ConnectStream(host, probed, port, connect, timeoutMs);
    if (socket == INVALID_SOCKET) {
        ReleaseStartupKeepingError();
        return 0;
    }
    return net::HandleOf(socket);
}

} // namespace connection

namespace {

bool NamesNoSocket(int handle) { return handle == 0 || net::SocketOf(handle) == INVALID_SOCKET; }

} // namespace

extern "C" int WINAPI QBL_Connect(const char* host, int port)
{
    return connection::ConnectAfterProbe(host, port, 0, ConnectBlocking);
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
