// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

#include "frame/output.h"

#include "Vantoril.h"
#include "frame/device.h"
#include "frame/format.h"
#include "frame/lock.h"

#include <errno.h>
#include <sched.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// The library's text on Linux, as a library that prints is expected to write it: each message whole,
// with one write to descriptor 1 (or the one QBL_SetOutput chose) as it is at that moment. Nothing is
// kept between messages, so nothing waits to be lost at exec or doubled at fork, nothing is left to
// write or close at unload or exit, and an application that closes or redirects its standard output
// takes the library's text along.
namespace frame {
namespace {

// Every message of the library's fits; one with a longer host name is measured here and built on the
// heap.
constexpr unsigned kRoomOnStack = 512;

// Standard output unless QBL_SetOutput chose another; the unit tests bind a file of their own.
constinit device::Handle target = 1;
// The library's own duplicate of the descriptor that QBL_SetOutput chose, closed when the choice
// changes; kNone while the target is not one of its own.
constinit device::Handle owned = device::kNone;
// Messages go out from several threads at once, each in one write, which the system does not split
// (device::WriteMessage says where it could). What changes the target, and a long message that has to
// go out in pieces, takes the stream for itself: it takes this lock, which writers then wait for, and
// waits until those already writing are done. In a fleet's poller 32 threads that took this lock for
// every message waited 100 us a probe for it.
constinit Lock outputLock;
// Keeps a message whole where the system could split it.
constinit Lock splitLock;
// The writers under way without the lock, and the bit that makes new ones wait for it.
constinit unsigned writersUnderWay = 0;
constexpr unsigned kStreamTaken = 1u << 31;

// The stream for one thread alone, for as long as it lives.
class StreamTaken {
public:
    StreamTaken()
        : guard_(outputLock)
    {
        __atomic_fetch_or(&writersUnderWay, kStreamTaken, __ATOMIC_SEQ_CST);
        while ((__atomic_load_n(&writersUnderWay, __ATOMIC_SEQ_CST) & ~kStreamTaken) != 0) {
            sched_yield();
        }
    }
    ~StreamTaken() { __atomic_fetch_and(&writersUnderWay, ~kStreamTaken, __ATOMIC_SEQ_CST); }
    StreamTaken(const StreamTaken&) = delete;
    StreamTaken& operator=(const StreamTaken&) = delete;

private:
    LockGuard guard_;
};

struct Message {
    char* text;
    unsigned room;
    unsigned length; // of the whole message, also beyond the room
};

void Append(void* context, const char* text, unsigned length)
{
    Message& message = *static_cast<Message*>(context);
    const unsigned free = message.length < message.room ? message.room - message.length : 0;
    if (free > 0) {
        memcpy(message.text + message.length, text, length < free ? length : free);
    }
    message.length += length;
}

void WritePiece(void*, const char* text, unsigned length) { device::WriteAll(target, text, length); }

void Write(const char* text, unsigned length)
{
    if ((__atomic_add_fetch(&writersUnderWay, 1, __ATOMIC_SEQ_CST) & kStreamTaken) == 0) {
        device::WriteMessage(__atomic_load_n(&target, __ATOMIC_RELAXED), text, length, splitLock);
        __atomic_sub_fetch(&writersUnderWay, 1, __ATOMIC_SEQ_CST);
        return;
    }
    __atomic_sub_fetch(&writersUnderWay, 1, __ATOMIC_SEQ_CST);
    LockGuard guard(outputLock);
    device::WriteMessage(target, text, length, splitLock);
}

// Without memory for the whole message its pieces go out one by one, with the stream taken.
void WriteLong(unsigned length, const char* format, va_list args)
{
    Message message{static_cast<char*>(malloc(length)), length, 0};
    if (message.text == nullptr) {
        StreamTaken taken;
        FormatTo(WritePiece, nullptr, format, args);
        return;
    }
    FormatTo(Append, &message, format, args);
    Write(message.text, message.length);
    free(message.text);
}

// With the stream taken, so that no message is being written to the descriptor that is closed.
void Rebind(device::Handle handle, device::Handle ownHandle)
{
    StreamTaken taken;
    const device::Handle previous = owned;
    __atomic_store_n(&target, handle, __ATOMIC_RELAXED);
    owned = ownHandle;
    device::Own(ownHandle);
    if (device::IsUsable(previous)) {
        close(previous);
    }
}

} // namespace

void BindOutput(device::Handle handle) { Rebind(handle, device::kNone); }

void BindOwnedOutput(device::Handle handle) { Rebind(handle, handle); }

void BindStandardOutput() { BindOutput(1); }

// Every message is out when Print returns.
void FlushOutput() { }

void Print(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    char onStack[kRoomOnStack];
    Message message{onStack, sizeof onStack, 0};
    FormatTo(Append, &message, format, args);
    if (message.length <= message.room) {
        Write(message.text, message.length);
    } else {
        WriteLong(message.length, format, again);
    }
    va_end(again);
    va_end(args);
}

} // namespace frame

// Standard output and discarding are taken as they are; any other descriptor is duplicated (above the
// standard streams, close-on-exec), so that the caller may close its own at once and the number can
// never come back as a socket or file of someone else's while the library writes to it. A mistaken
// number fails here rather than losing the text later. Nobody else can put a pipe at the library's own
// number, so its route is learnt once, here.
extern "C" int WINAPI QBL_SetOutput(int fd)
{
    constexpr int kAboveStandardStreams = 3;
    if (fd == frame::device::kNone || fd == 1) {
        frame::BindOutput(fd);
        return 1;
    }
    const int own = fd < 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, kAboveStandardStreams);
    if (own < 0) {
        // Not open (EBADF), or no descriptor left for the duplicate (EMFILE).
        errno = fd < 0 || errno == EINVAL ? EBADF : errno;
        return 0;
    }
    frame::BindOwnedOutput(own);
    return 1;
}
