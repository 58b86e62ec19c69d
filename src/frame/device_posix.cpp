// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

#include "frame/device.h"

#include "frame/lock.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace frame::device {
namespace {

// SIGPIPE blocked for the writing thread, so that a reader that has gone fails the write instead of
// ending the process. A SIGPIPE that the write raised is taken back before the mask is restored; one
// that was pending already stays pending for the application, whose own handling is untouched. Only a
// thread that blocked SIGPIPE itself can have one pending (else it would have been delivered), so only
// then is it looked for: each message costs two system calls beside its write. The masks are the
// kernel's own (one bit a signal, in one 64-bit word on every Linux), set through the system calls
// themselves: the C library's wrappers and their 128-byte sets cost six imports, and its
// pthread_sigmask, which sets the thread's mask as these do, moved into libc only in 2.32.
class PipeSignalHeld {
public:
    PipeSignalHeld()
    {
        syscall(SYS_rt_sigprocmask, SIG_BLOCK, &kPipe, &previous_, sizeof previous_);
        if ((previous_ & kPipe) != 0) {
            KernelSignals pending = 0;
            syscall(SYS_rt_sigpending, &pending, sizeof pending);
            pendingBefore_ = (pending & kPipe) != 0;
        }
    }
    ~PipeSignalHeld() { syscall(SYS_rt_sigprocmask, SIG_SETMASK, &previous_, nullptr, sizeof previous_); }
    PipeSignalHeld(const PipeSignalHeld&) = delete;
    PipeSignalHeld& operator=(const PipeSignalHeld&) = delete;

    void TakeBackOwnSignal()
    {
        if (pendingBefore_) {
            return;
        }
        const timespec none{};
        while (syscall(SYS_rt_sigtimedwait, &kPipe, nullptr, &none, sizeof kPipe) < 0 && errno == EINTR) { }
    }

private:
    using KernelSignals = unsigned long long;
    static constexpr KernelSignals kPipe = 1ull << (SIGPIPE - 1);

    KernelSignals previous_ = 0;
    bool pendingBefore_ = false;
};

// How a message goes out, by what the descriptor is. Only pipes (and FIFOs) and sockets raise SIGPIPE:
// anything else is written plainly, a socket is sent to with MSG_NOSIGNAL, and only a pipe needs the
// signal held around its write.
enum class Route : unsigned char { Plain, Socket, PipeSignalHeld };

// The route last found for the descriptor written to. A plain route is confirmed at every message,
// since the application may put a pipe at that number at any time; a socket route needs no test (a
// send to what is no longer a socket fails with ENOTSOCK, writing nothing); a pipe route, safe for any
// descriptor, is tested again after 64 messages, so that one that is no longer a pipe (a file put over
// it with dup2) gets its cheaper route back. Messages go out from several threads at once: the record
// is one word that each reads and writes whole (the descriptor + 1 above 6 bits of messages since the
// test and 2 of route; 0: none, and a descriptor beyond its 24 bits is tested at every message). Their
// races are harmless: a plain route is never taken from the record, and the other two are safe for any
// descriptor.
constexpr unsigned kPipeWritesBetweenTests = 64;
constexpr unsigned kRecordedDescriptorsBelow = (1u << 24) - 1;

constinit unsigned record = 0;

void Record(Handle handle, Route route, unsigned writesSinceTest)
{
    const unsigned word = static_cast<unsigned>(handle) < kRecordedDescriptorsBelow
        ? (static_cast<unsigned>(handle) + 1) << 8 | writesSinceTest << 2 | static_cast<unsigned>(route)
        : 0;
    __atomic_store_n(&record, word, __ATOMIC_RELAXED);
}

// The library's own descriptor and its route, which holds for good, in one word that every writer reads
// whole: the descriptor above two bits of route, 0 for none (the library's own is never below 3).
constinit unsigned ownRoute = 0;

unsigned OwnRouteWord(Handle handle, Route route)
{
    return static_cast<unsigned>(handle) << 2 | static_cast<unsigned>(route);
}

// lseek is the cheapest test there is: pipes, FIFOs and sockets cannot seek and say so with ESPIPE; a
// file or a device that cannot seek for another reason raises no SIGPIPE either. A descriptor that
// cannot seek is taken for a socket first, and the send tells if it is not.
Route RouteFor(Handle handle)
{
    const unsigned own = __atomic_load_n(&ownRoute, __ATOMIC_ACQUIRE);
    if (own != 0 && own >> 2 == static_cast<unsigned>(handle)) {
        return static_cast<Route>(own & 3);
    }
    const unsigned seen = __atomic_load_n(&record, __ATOMIC_RELAXED);
    if (seen != 0 && seen >> 8 == static_cast<unsigned>(handle) + 1) {
        const auto route = static_cast<Route>(seen & 3);
        const unsigned writes = (seen >> 2 & 63) + 1;
        if (route == Route::Socket) {
            return Route::Socket;
        }
        if (route == Route::PipeSignalHeld && writes < kPipeWritesBetweenTests) {
            Record(handle, route, writes);
            return Route::PipeSignalHeld;
        }
    }
    const Route route = lseek(handle, 0, SEEK_CUR) >= 0 || errno != ESPIPE ? Route::Plain : Route::Socket;
    Record(handle, route, 0);
    return route;
}

// Until the descriptor takes more: a non-blocking descriptor that is full is waited for as a blocking
// one would be. False when it can no longer be written at all.
bool WaitWritable(Handle handle)
{
    pollfd wait{handle, POLLOUT, 0};
    int ready;
    do {
        ready = poll(&wait, 1, -1);
    } while (ready < 0 && errno == EINTR);
    return ready > 0 && (wait.revents & POLLNVAL) == 0;
}

// Resumed after a signal, continued after a short write, waiting while the descriptor is full. False
// when a write failed, errno saying why; what went out stays out.
[[gnu::noinline]] bool PutAll(Handle handle, Route route, const char*& data, unsigned& length)
{
    while (length > 0) {
        const ssize_t written =
            route == Route::Socket ? send(handle, data, length, MSG_NOSIGNAL) : write(handle, data, length);
        if (written > 0) {
            data += written;
            length -= static_cast<unsigned>(written);
        } else if (written == 0 || (errno != EINTR && !(errno == EAGAIN && WaitWritable(handle)))) {
            return false;
        }
    }
    return true;
}

void PutHoldingPipeSignal(Handle handle, const char* data, unsigned length)
{
    PipeSignalHeld pipeSignal;
    if (!PutAll(handle, Route::PipeSignalHeld, data, length) && errno == EPIPE) {
        pipeSignal.TakeBackOwnSignal();
    }
}

// A socket that turns out to be none (ENOTSOCK, nothing written) is a pipe or FIFO.
void Put(Handle handle, Route route, const char* data, unsigned length)
{
    if (route == Route::Socket && !PutAll(handle, route, data, length) && errno == ENOTSOCK) {
        route = Route::PipeSignalHeld;
        Record(handle, route, 0);
    }
    if (route == Route::PipeSignalHeld) {
        PutHoldingPipeSignal(handle, data, length);
    } else if (route == Route::Plain) {
        PutAll(handle, route, data, length);
    }
}

// A pipe writes up to PIPE_BUF bytes at once or not at all; a file takes one write at a time at its
// position, and a terminal one writer at a time. A socket may take part of a message and be
// interrupted before the rest.
bool WrittenWholeAtOnce(Route route, unsigned length) { return route != Route::Socket && length <= PIPE_BUF; }

} // namespace

bool IsUsable(Handle handle) { return handle >= 0; }

// What the descriptor is, asked once (with calls that C libraries older than fstat's own symbol have):
// a socket is sent to, a file or a terminal written plainly, anything else (a pipe) has the signal held.
void Own(Handle handle)
{
    if (!IsUsable(handle)) {
        __atomic_store_n(&ownRoute, 0, __ATOMIC_RELEASE);
        return;
    }
    int type = 0;
    socklen_t length = sizeof type;
    termios terminal;
    Route route = Route::PipeSignalHeld;
    if (getsockopt(handle, SOL_SOCKET, SO_TYPE, &type, &length) == 0) {
        route = Route::Socket;
    } else if (lseek(handle, 0, SEEK_CUR) >= 0 || errno != ESPIPE || ioctl(handle, TCGETS, &terminal) == 0) {
        route = Route::Plain;
    }
    __atomic_store_n(&ownRoute, OwnRouteWord(handle, route), __ATOMIC_RELEASE);
}

// A failed write drops the rest of the message; a full descriptor blocks as it would for printf.
void WriteMessage(Handle handle, const char* data, unsigned length, Lock* turns)
{
    if (!IsUsable(handle)) {
        return;
    }
    const int callersError = errno;
    const Route route = RouteFor(handle);
    Lock* const turn = WrittenWholeAtOnce(route, length) ? nullptr : turns;
    if (turn != nullptr) {
        turn->Acquire();
    }
    Put(handle, route, data, length);
    if (turn != nullptr) {
        turn->Release();
    }
    errno = callersError;
}

void WriteAll(Handle handle, const char* data, unsigned length)
{
    WriteMessage(handle, data, length, nullptr);
}

} // namespace frame::device
