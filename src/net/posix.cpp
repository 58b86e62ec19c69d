// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

// The socket and clock services on POSIX: each operation adapted so that the logic above reads as it
// does over Winsock. The probe's ICMP socket, its sends and receives are in posix_icmp.cpp.
#include "net/net.h"
#include "net/posix_icmp.h"

#include <fcntl.h>
#include <netinet/ip.h>
#include <poll.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

namespace net {
namespace {

// Inlined: the hot calls test only their result, and read errno only after a failure.
[[gnu::always_inline]] inline bool IsInterrupted(long result) { return result < 0 && errno == EINTR; }

timespec Now()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

long long MicrosecondsOf(const timespec& time) { return time.tv_sec * 1000000LL + time.tv_nsec / 1000; }

// After an interrupted receive: waits until the socket is readable or its receive time-out, counted from
// `started`, has elapsed (false, with errno EAGAIN as the receive itself would give).
bool WaitReadableWithinTimeOut(int socket, long long started)
{
    timeval limit{};
    socklen_t length = sizeof limit;
    if (getsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, &length) != 0) {
        return false;
    }
    const long long bound = limit.tv_sec * 1000000LL + limit.tv_usec;
    if (bound == 0) {
        return true;
    }
    for (;;) {
        const long long left = started + bound - MicrosecondsOf(Now());
        if (left <= 0) {
            errno = EAGAIN;
            return false;
        }
        pollfd wait{socket, POLLIN, 0};
        const int ready = poll(&wait, 1, static_cast<int>((left + 999) / 1000));
        if (ready > 0) {
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
}

// The blocking mode that IoctlSocket was asked for, set with the time-out that follows it.
struct ModeChange {
    int socket = -1;
    int nonBlocking = 0;
};

thread_local ModeChange modeToSet;

void SetModeAskedFor(int socket, const ModeChange& asked)
{
    if (asked.socket == socket) {
        int nonBlocking = asked.nonBlocking;
        ioctl(socket, FIONBIO, &nonBlocking);
    }
}

// Signals are rare during a transfer: their handling stays out of the hot path and its stack frame.
[[gnu::cold, gnu::noinline]] int SendAfterInterruption(int socket, const char* data, int length, int flags)
{
    ssize_t sent;
    do {
        sent = send(socket, data, static_cast<size_t>(length), flags | MSG_NOSIGNAL);
    } while (IsInterrupted(sent));
    return sent < 0 ? SOCKET_ERROR : static_cast<int>(sent);
}

// A receive interrupted by a signal is resumed within what is left of the socket's time-out counted from
// the first interruption, so that signals that keep coming do not extend it (the clock is read only
// then: a receive is a hot call).
[[gnu::cold, gnu::noinline]] int ReceiveAfterInterruption(int socket, char* buffer, int length, int flags)
{
    const long long interrupted = MicrosecondsOf(Now());
    for (;;) {
        if (!WaitReadableWithinTimeOut(socket, interrupted)) {
            return SOCKET_ERROR;
        }
        const ssize_t received = recv(socket, buffer, static_cast<size_t>(length), flags);
        if (!IsInterrupted(received)) {
            return received < 0 ? SOCKET_ERROR : static_cast<int>(received);
        }
    }
}

// Linux ends a receive of zero bytes at its time-out as if the peer had closed. A peek at one byte waits
// as Winsock's receive of zero bytes does, until data is waiting, the peer has closed or the time-out has
// elapsed, and takes nothing from the stream.
[[gnu::cold, gnu::noinline]] int ReceiveNothing(int socket, int flags)
{
    char peeked;
    ssize_t received = recv(socket, &peeked, 1, flags | MSG_PEEK);
    if (IsInterrupted(received)) {
        received = ReceiveAfterInterruption(socket, &peeked, 1, flags | MSG_PEEK);
    }
    return received < 0 ? SOCKET_ERROR : 0;
}

// The socket whose connect has just failed on this thread, unless connect said that the descriptor is
// no socket: its close needs no test.
thread_local int unconnectedSocket = -1;

int FailedConnect(int socket)
{
    if (errno != ENOTSOCK && errno != EBADF) {
        unconnectedSocket = socket;
    }
    return SOCKET_ERROR;
}

thread_local in_addr resolvedAddress;
thread_local char* resolvedList[2];
thread_local hostent resolvedEntry;
thread_local char dottedText[INET_ADDRSTRLEN];

} // namespace

namespace posix {

// Descriptor 0 stands for "no connection" in the interface, and an application that has closed its
// standard output or error would otherwise find a socket of the library's at 1 or 2, where its own text
// (and the probe's lines) would go into the connection: a socket never stays below 3. Every socket is
// close-on-exec.
int AboveStandardStreams(int descriptor)
{
    if (descriptor > 2) {
        return descriptor;
    }
    const int moved = fcntl(descriptor, F_DUPFD_CLOEXEC, 3);
    const int error = errno;
    close(descriptor);
    errno = error;
    return moved;
}

} // namespace posix

// There are no start-ups: what stands for one always succeeds with version 2.2.
int Startup(WORD, WSADATA* data)
{
    data->wVersion = 0x0202;
    data->wHighVersion = 0x0202;
    return 0;
}

int Cleanup() { return 0; }

SOCKET OpenSocket(int family, int type, int protocol)
{
    if (type == SOCK_RAW && protocol == IPPROTO_ICMP) {
        return posix::OpenProbeSocket(family);
    }
    const int descriptor = socket(family, type | SOCK_CLOEXEC, protocol);
    return descriptor < 0 ? INVALID_SOCKET : posix::AboveStandardStreams(descriptor);
}

// Only a socket is closed, as closesocket does: a descriptor that is closed already or that is no socket
// fails with ENOTSOCK and stays as it is (the probe's own socket is known to be one, and so is the one
// whose connect has just failed, which the connection step closes next). The descriptor is gone even
// when close reports EINTR, so that is not retried.
int CloseSocket(SOCKET socket)
{
    if (posix::IsProbeSocket(socket)) {
        return posix::CloseProbeSocket(socket);
    }
    if (socket == unconnectedSocket) {
        unconnectedSocket = -1;
        return close(socket) == 0 || errno == EINTR ? 0 : SOCKET_ERROR;
    }
    int type = 0;
    socklen_t length = sizeof type;
    if (getsockopt(socket, SOL_SOCKET, SO_TYPE, &type, &length) != 0) {
        errno = ENOTSOCK;
        return SOCKET_ERROR;
    }
    return close(socket) == 0 || errno == EINTR ? 0 : SOCKET_ERROR;
}

// The first IPv4 address of the host, in storage of the calling thread's own.
hostent* GetHostByName(const char* name)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr) {
        return nullptr;
    }
    resolvedAddress = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    resolvedList[0] = reinterpret_cast<char*>(&resolvedAddress);
    resolvedList[1] = nullptr;
    resolvedEntry = hostent{};
    resolvedEntry.h_addrtype = AF_INET;
    resolvedEntry.h_length = 4;
    resolvedEntry.h_addr_list = resolvedList;
    return &resolvedEntry;
}

// Written here: inet_ntop formats through sprintf, which costs the probe more than the rest of its line.
char* InetNtoa(in_addr address)
{
    unsigned char bytes[4];
    __builtin_memcpy(bytes, &address, sizeof bytes);
    char* out = dottedText;
    for (int i = 0; i < 4; ++i) {
        const unsigned value = bytes[i];
        if (value >= 100) {
            *out++ = static_cast<char>('0' + value / 100);
        }
        if (value >= 10) {
            *out++ = static_cast<char>('0' + value / 10 % 10);
        }
        *out++ = static_cast<char>('0' + value % 10);
        *out++ = i < 3 ? '.' : '\0';
    }
    return dottedText;
}

unsigned long InetAddr(const char* text) { return inet_addr(text); }
u_short Htons(u_short value) { return htons(value); }

// An interrupted connect goes on in the background; waiting for its end is what resuming means here.
int Connect(SOCKET socket, const sockaddr* address, int length)
{
    if (connect(socket, address, static_cast<socklen_t>(length)) == 0) {
        return 0;
    }
    if (errno != EINTR) {
        return FailedConnect(socket);
    }
    pollfd wait{socket, POLLOUT, 0};
    int ready;
    do {
        ready = poll(&wait, 1, -1);
    } while (IsInterrupted(ready));
    int error = 0;
    socklen_t errorLength = sizeof error;
    if (ready < 0 || getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &errorLength) != 0) {
        return FailedConnect(socket);
    }
    if (error != 0) {
        errno = error;
        return FailedConnect(socket);
    }
    return 0;
}

namespace {

// Non-blocking for the connect alone: the connection's socket blocks again once connected.
int SetNonBlocking(int socket, int nonBlocking)
{
    return ioctl(socket, FIONBIO, &nonBlocking) == 0 ? kConnected : SOCKET_ERROR;
}

} // namespace

// An interrupted connect goes on in the background, as one in progress.
int StartConnect(SOCKET socket, const sockaddr* address, int length)
{
    if (SetNonBlocking(socket, 1) != kConnected) {
        return SOCKET_ERROR;
    }
    if (connect(socket, address, static_cast<socklen_t>(length)) == 0) {
        return SetNonBlocking(socket, 0);
    }
    return errno == EINPROGRESS || errno == EINTR ? kConnectPending : FailedConnect(socket);
}

// Writable is done; the connect's own code is then its socket's pending error. A signal ends the wait
// early: the caller, who keeps the deadline, waits again.
int WaitConnected(SOCKET socket, DWORD limitMs)
{
    constexpr DWORD kPollMsAtMost = 0x7FFFFFFF;
    pollfd wait{socket, POLLOUT, 0};
    const int ready = poll(&wait, 1, static_cast<int>(limitMs < kPollMsAtMost ? limitMs : kPollMsAtMost));
    if (ready == 0 || IsInterrupted(ready)) {
        return kConnectPending;
    }
    int error = 0;
    socklen_t errorLength = sizeof error;
    if (ready < 0 || getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &errorLength) != 0) {
        return FailedConnect(socket);
    }
    if (error != 0) {
        errno = error;
        return FailedConnect(socket);
    }
    return SetNonBlocking(socket, 0);
}

void LeaveTimedOut() { errno = ETIMEDOUT; }

// poll watches a descriptor of any number; the limit holds across interruptions.
int WaitReadable(SOCKET socket, DWORD limitMs)
{
    const long long deadline = MicrosecondsOf(Now()) + limitMs * 1000LL;
    for (;;) {
        const long long left = deadline - MicrosecondsOf(Now());
        pollfd wait{socket, POLLIN, 0};
        const int ready = poll(&wait, 1, left > 0 ? static_cast<int>((left + 999) / 1000) : 0);
        if (ready > 0 && (wait.revents & POLLNVAL) != 0) {
            errno = EBADF; // as select reports a descriptor that is not open
            return SOCKET_ERROR;
        }
        if (!IsInterrupted(ready)) {
            return ready < 0 ? SOCKET_ERROR : ready;
        }
    }
}

// QBL_SetTimeout changes the mode and then sets the time-out. The mode change waits for that setsockopt,
// which refuses a descriptor that is no socket, so that a pipe or a file keeps its flags as Winsock's
// ioctlsocket leaves a non-socket alone; each takes one system call.
[[gnu::hot, gnu::optimize("O2")]] int IoctlSocket(SOCKET socket, long command, u_long* argument)
{
    if (command != FIONBIO) {
        errno = EINVAL;
        return SOCKET_ERROR;
    }
    modeToSet = {socket, *argument != 0 ? 1 : 0};
    return 0;
}

// A receive time-out comes as 4 bytes of milliseconds, as Winsock takes it; 0 is no bound.
[[gnu::hot, gnu::optimize("O2")]] int SetSockOpt(
    SOCKET socket, int level, int name, const char* value, int length)
{
    if (level == SOL_SOCKET && (name == SO_RCVTIMEO || name == SO_SNDTIMEO) && length == sizeof(uint32_t)) {
        uint32_t milliseconds = 0;
        // The builtin: a freestanding build would call the C library for four bytes.
        __builtin_memcpy(&milliseconds, value, sizeof milliseconds);
        const timeval limit{
            static_cast<time_t>(milliseconds / 1000), static_cast<suseconds_t>(milliseconds % 1000 * 1000)};
        // Taken and cleared before the system call, so that the thread's record is looked up once.
        const ModeChange asked = modeToSet;
        modeToSet = {};
        const bool set = setsockopt(socket, level, name, &limit, sizeof limit) == 0;
        if (set) {
            SetModeAskedFor(socket, asked);
        }
        return set ? 0 : SOCKET_ERROR;
    }
    return setsockopt(socket, level, name, value, static_cast<socklen_t>(length)) == 0 ? 0 : SOCKET_ERROR;
}

// MSG_NOSIGNAL: a reset peer fails the send instead of ending the process with SIGPIPE. Laid out for
// speed, as the transfer exports that call it are.
[[gnu::hot, gnu::optimize("O2")]] int Send(SOCKET socket, const char* data, int length, int flags)
{
    if (length < 0) {
        errno = EINVAL;
        return SOCKET_ERROR;
    }
    const ssize_t sent = send(socket, data, static_cast<size_t>(length), flags | MSG_NOSIGNAL);
    if (IsInterrupted(sent)) {
        return SendAfterInterruption(socket, data, length, flags);
    }
    return sent < 0 ? SOCKET_ERROR : static_cast<int>(sent);
}

// An elapsed time-out (EAGAIN) gives -1 as on Winsock.
[[gnu::hot, gnu::optimize("O2")]] int Recv(SOCKET socket, char* buffer, int length, int flags)
{
    if (length < 0) {
        errno = EINVAL;
        return SOCKET_ERROR;
    }
    if (length == 0) {
        return ReceiveNothing(socket, flags);
    }
    const ssize_t received = recv(socket, buffer, static_cast<size_t>(length), flags);
    if (IsInterrupted(received)) {
        return ReceiveAfterInterruption(socket, buffer, length, flags);
    }
    return received < 0 ? SOCKET_ERROR : static_cast<int>(received);
}

int LastError() { return errno; }

// Milliseconds of the monotonic clock, wrapping at 2^32 as GetTickCount does.
DWORD TickCount()
{
    const timespec now = Now();
    return static_cast<DWORD>(static_cast<unsigned long long>(now.tv_sec) * 1000u + now.tv_nsec / 1000000);
}

// Codes that connect() itself never gives, so that a caller tells the probe's refusals from TCP's own.
void LeaveRefusal(Refusal why)
{
    switch (why) {
    case Refusal::NullHost:
        errno = EINVAL;
        break;
    case Refusal::HostNotFound:
        errno = ENXIO;
        break;
    case Refusal::SlowHost:
        errno = ETIME;
        break;
    case Refusal::ProbeSocket:
        errno = EPROTO;
        break;
    }
}

int CallerError() { return errno; }
void LeaveCallerError(int code) { errno = code; }

} // namespace net
