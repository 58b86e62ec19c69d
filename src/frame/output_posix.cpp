// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

#include "frame/output.h"

#include "Vantoril.h"
#include "frame/device.h"
#include "frame/format.h"
#include "frame/lock.h"

#include <errno.h>
#include <sys/syscall.h>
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
// Messages go out from several threads at once, each in one write that the system does not split
// (device::WriteMessage says where it could, and takes `splitLock` there). A change of the target waits
// for the writes under way before it closes the descriptor they may be writing to. In a fleet's poller
// 32 threads that took one lock for every message waited 100 us a probe for it.
constinit Lock rebindLock;
constinit Lock splitLock;
constinit unsigned writersUnderWay = 0;

// Counts the writer in while it writes, so that a rebinding knows when the target it replaced is free.
class WriterUnderWay {
public:
    WriterUnderWay() { __atomic_add_fetch(&writersUnderWay, 1, __ATOMIC_SEQ_CST); }
    ~WriterUnderWay() { __atomic_sub_fetch(&writersUnderWay, 1, __ATOMIC_RELEASE); }
    WriterUnderWay(const WriterUnderWay&) = delete;
    WriterUnderWay& operator=(const WriterUnderWay&) = delete;
};

device::Handle Target() { return __atomic_load_n(&target, __ATOMIC_SEQ_CST); }

struct Message {
    char* text;
    unsigned room;
    unsigned length; // of the whole message, also beyond the room
};

void Append(void* context, const char* text, unsigned length)
{
    Message& message = *static_cast<Message*>(context);
    const unsigned free = message.length < message.room ? message.room - message.length : 0;
    // Byte by byte, not by memcpy: a call would cost the shared object an import of its own.
    const unsigned copied = length < free ? length : free;
    for (unsigned i = 0; i < copied; ++i) {
        message.text[message.length + i] = text[i];
    }
    message.length += length;
}

void WritePiece(void* handle, const char* text, unsigned length)
{
    device::WriteAll(*static_cast<device::Handle*>(handle), text, length);
}

void Write(const char* text, unsigned length)
{
    WriterUnderWay writer;
    device::WriteMessage(Target(), text, length, &splitLock);
}

// Without memory for the whole message its pieces go out one by one, with the stream taken.
void WriteLong(unsigned length, const char* format, va_list args)
{
    Message message{static_cast<char*>(malloc(length)), length, 0};
    if (message.text == nullptr) {
        WriterUnderWay writer;
        LockGuard turn(splitLock);
        device::Handle handle = Target();
        FormatTo(WritePiece, &handle, format, args);
        return;
    }
    FormatTo(Append, &message, format, args);
    Write(message.text, message.length);
    free(message.text);
}

// One rebinding at a time; the descriptor it replaces is closed once no message is being written.
void Rebind(device::Handle handle, device::Handle ownHandle)
{
    LockGuard guard(rebindLock);
    const device::Handle previous = owned;
    owned = ownHandle;
    device::Own(ownHandle);
    __atomic_store_n(&target, handle, __ATOMIC_SEQ_CST);
    if (device::IsUsable(previous)) {
        while (__atomic_load_n(&writersUnderWay, __ATOMIC_SEQ_CST) != 0) {
            syscall(SYS_sched_yield);
        }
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
