#include "frame/device.h"

#include <errno.h>
#include <signal.h>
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

} // namespace

bool IsUsable(Handle handle) { return handle >= 0; }

// Resumed after a signal and continued after a short write; a full pipe blocks as it would for printf.
void WriteAll(Handle handle, const char* data, unsigned length)
{
    const int callersError = errno;
    PipeSignalHeld pipeSignal;
    while (length > 0) {
        const ssize_t written = write(handle, data, length);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0 && errno == EPIPE) {
            pipeSignal.TakeBackOwnSignal();
        }
        if (written <= 0) {
            break;
        }
        data += written;
        length -= static_cast<unsigned>(written);
    }
    errno = callersError;
}

} // namespace frame::device
