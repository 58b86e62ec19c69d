#include "frame/output.h"

#include "frame/device.h"
#include "frame/format.h"
#include "frame/lock.h"

#include <stdarg.h>

namespace frame {
namespace {

constexpr unsigned kBufferSize = 4096;

struct Stream {
    device::Handle handle = device::kNone;
    bool writeEachMessage = false;
    unsigned used = 0;
    char buffer[kBufferSize] = {};
};

// Constant-initialised, so that no initialiser of its own runs after the load hook has bound it.
constinit Stream stream;
constinit Lock streamLock;

void WriteOut()
{
    const unsigned used = stream.used;
    stream.used = 0;
    if (device::IsUsable(stream.handle)) {
        device::WriteAll(stream.handle, stream.buffer, used);
    }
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
        if (device::kTextModeAddsCarriageReturn && text[i] == '\n') {
            PutByte('\r');
        }
        PutByte(text[i]);
    }
}

} // namespace

void BindOutput(device::Handle handle)
{
    LockGuard guard(streamLock);
    stream.handle = handle;
    stream.used = 0;
    stream.writeEachMessage = device::IsUsable(handle) && device::IsCharacterDevice(handle);
}

void BindStandardOutput() { BindOutput(device::StandardOutput()); }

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

device::Handle UnbindOutputAtUnload()
{
    const bool locked = streamLock.TryAcquire();
    WriteOut();
    const device::Handle handle = stream.handle;
    stream.handle = device::kNone;
    if (locked) {
        streamLock.Release();
    }
    return handle;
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
