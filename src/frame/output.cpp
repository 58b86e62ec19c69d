#include "frame/output.h"

#include "frame/format.h"
#include "frame/lock.h"

#include <stdarg.h>

namespace frame {
namespace {

constexpr unsigned kBufferSize = 4096;

struct Stream {
    HANDLE handle = nullptr;
    bool writeEachMessage = false;
    unsigned used = 0;
    char buffer[kBufferSize];
};

Stream stream;
Lock streamLock;

bool IsUsable(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

void WriteOut()
{
    const char* next = stream.buffer;
    DWORD left = stream.used;
    stream.used = 0;
    if (!IsUsable(stream.handle)) {
        return;
    }
    // A failed write must not disturb the caller's last-error code: Winsock reports its errors in it.
    const DWORD callersError = GetLastError();
    // A short write is retried; a failed or stalled one drops the rest, as nothing may depend on it.
    while (left > 0) {
        DWORD written = 0;
        if (!WriteFile(stream.handle, next, left, &written, nullptr) || written == 0) {
            break;
        }
        next += written;
        left -= written;
    }
    SetLastError(callersError);
}

void PutByte(char byte)
{
    if (stream.used == kBufferSize) {
        WriteOut();
    }
    stream.buffer[stream.used++] = byte;
}

void PutText(void*, const char* text, unsigned length)
{
    for (unsigned i = 0; i < length; ++i) {
        if (text[i] == '\n') {
            PutByte('\r');
        }
        PutByte(text[i]);
    }
}

} // namespace

void BindOutput(HANDLE handle)
{
    LockGuard guard(streamLock);
    stream.handle = handle;
    stream.used = 0;
    stream.writeEachMessage = IsUsable(handle) && GetFileType(handle) == FILE_TYPE_CHAR;
}

void BindStandardOutput() { BindOutput(GetStdHandle(STD_OUTPUT_HANDLE)); }

void FlushOutput()
{
    LockGuard guard(streamLock);
    WriteOut();
}

void FlushOutputAtProcessEnd()
{
    const bool locked = streamLock.TryAcquire();
    WriteOut();
    if (locked) {
        streamLock.Release();
    }
}

void Print(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    {
        LockGuard guard(streamLock);
        FormatTo(PutText, nullptr, format, args);
        if (stream.writeEachMessage) {
            WriteOut();
        }
    }
    va_end(args);
}

} // namespace frame
