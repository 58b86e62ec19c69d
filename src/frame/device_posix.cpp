// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

#include "frame/device.h"

#include "frame/lock.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace frame::device {
namespace {

// SIGPIPE blocked for the writing thread, so that a reader that has gone fails the write instead of
// ending the process. A SIGPIPE that the write raised is taken back before the mask is restored; one
// that was pending already stays pending for the application, whose own handling is untouched. Only a
// thread that blocked SIGPIPE itself can have one pending (else it would have been delivered), so only
// then is it looked for: each message costs two system calls beside its write. sigprocmask, which on
// Linux sets the calling thread's mask as pthread_sigmask does, keeps the library loadable by C
// libraries older than the one that moved pthread_sigmask into libc (2.32).
class PipeSignalHeld {
public:
    PipeSignalHeld()
    {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigprocmask(SIG_BLOCK, &pipe_, &previous_);
        if (sigismember(&previous_, SIGPIPE) == 1) {
            sigset_t pending;
            sigpending(&pending);
            pendingBefore_ = sigismember(&pending, SIGPIPE) == 1;
        }
    }
    ~PipeSignalHeld() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }
    PipeSignalHeld(const PipeSignalHeld&) = delete;
    PipeSignalHeld& operator=(const PipeSignalHeld&) = delete;

    void TakeBackOwnSignal()
    {
        if (pendingBefore_) {
            return;
        }
        const timespec none{};
        while (sigtimedwait(&pipe_, nullptr, &none) < 0 && errno == EINTR) { }
    }

private:
    sigset_t pipe_;
    sigset_t previous_;
    bool pendingBefore_ = false;
};

// How a message goes out, by what the descriptor is. Only pipes (and FIFOs) and sockets raise SIGPIPE:
// anything else is written plainly, a socket is sent to with MSG_NOSIGNAL, and only a pipe needs the
// signal held around its write.
enum class Route : unsigned char { Plain, Socket, PipeSignalHeld };

// The route last found by this thread for the descriptor it wrote to. A plain route is confirmed at
// every message, since the application may put a pipe at that number at any time; a socket route needs
// no test (a send to what is no longer a socket fails with ENOTSOCK, writing nothing); a pipe route,
// safe for any descriptor, is tested again after 64 messages, so that one that is no longer a pipe (a
// file put over it with dup2) gets its cheaper route back. Each thread keeps its own: messages go out
// from several threads at once.
constexpr unsigned kPipeWritesBetweenTests = 64;

struct RouteRecord {
    bool found; // zero-initialised, so that the record needs no thread-local data in the image
    Handle handle;
    Route route;
    unsigned writesSinceTest;
};

constinit thread_local RouteRecord record{};

// The library's own descriptor and its route, which holds for good: set while no message is being
// written (the output stream's rebinding waits for them), read by every writer.
struct OwnRoute {
    bool set;
    Handle handle;
    Route route;
};

constinit OwnRoute own{};

// lseek is the cheapest test there is: pipes, FIFOs and sockets cannot seek and say so with ESPIPE; a
// file or a device that cannot seek for another reason raises no SIGPIPE either. A descriptor that
// cannot seek is taken for a socket first, and the send tells if it is not.
Route RouteFor(Handle handle)
{
    if (own.set && own.handle == handle) {
        return own.route;
    }
    if (record.found && record.handle == handle) {
        if (record.route == Route::Socket) {
            return Route::Socket;
        }
        if (record.route == Route::PipeSignalHeld && ++record.writesSinceTest < kPipeWritesBetweenTests) {
            return Route::PipeSignalHeld;
        }
    }
    const bool seekable = lseek(handle, 0, SEEK_CUR) >= 0 || errno != ESPIPE;
    record = RouteRecord{true, handle, seekable ? Route::Plain : Route::Socket, 0};
    return record.route;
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
        record.route = route = Route::PipeSignalHeld;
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

// What the descriptor is, asked once: a terminal or a file is written plainly, with no send tried first.
void Own(Handle handle)
{
    if (!IsUsable(handle)) {
        own = OwnRoute{};
        return;
    }
    struct stat status;
    Route route = Route::PipeSignalHeld; // safe for any descriptor, should the system not say
    if (fstat(handle, &status) == 0) {
        route = S_ISSOCK(status.st_mode) ? Route::Socket
            : S_ISFIFO(status.st_mode)   ? Route::PipeSignalHeld
                                         : Route::Plain;
    }
    own = OwnRoute{true, handle, route};
}

// A failed write drops the rest of the message; a full descriptor blocks as it would for printf.
void WriteAll(Handle handle, const char* data, unsigned length)
{
    if (!IsUsable(handle)) {
        return;
    }
    const int callersError = errno;
    Put(handle, RouteFor(handle), data, length);
    errno = callersError;
}

void WriteMessage(Handle handle, const char* data, unsigned length, Lock& turns)
{
    if (!IsUsable(handle)) {
        return;
    }
    const int callersError = errno;
    const Route route = RouteFor(handle);
    if (WrittenWholeAtOnce(route, length)) {
        Put(handle, route, data, length);
    } else {
        LockGuard turn(turns);
        Put(handle, route, data, length);
    }
    errno = callersError;
}

} // namespace frame::device
