// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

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
    bool ownsHandle = false; // taken by BindStandardOutput, given back on rebinding and at unload
    bool writeEachMessage = false;
    unsigned used = 0;
    char buffer[kBufferSize] = {};
};

// Constant-initialised: the Windows library has no runtime that would run static constructors, and
// on Linux no initialiser of its own may run after the load hook has bound it.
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

void GiveBackOwnHandle()
{
    if (stream.ownsHandle) {
        device::Release(stream.handle);
    }
    stream.handle = device::kNone;
    stream.ownsHandle = false;
}

void Bind(device::Handle handle, bool owns)
{
    LockGuard guard(streamLock);
    GiveBackOwnHandle();
    stream.handle = handle;
    stream.ownsHandle = owns;
    stream.used = 0;
    stream.writeEachMessage = device::IsUsable(handle) && device::IsCharacterDevice(handle);
}

} // namespace

void BindStandardOutput() { Bind(device::StandardOutput(), true); }

void ReleaseOutput()
{
    LockGuard guard(streamLock);
    WriteOut();
    GiveBackOwnHandle();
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

// The DLL's image leaves out what only the unit tests call: on x64 its unwind tables would keep every
// function compiled into it, called or not.
#ifndef VANTORIL_DLL_IMAGE

void BindOutput(device::Handle handle) { Bind(handle, false); }

void FlushOutput()
{
    LockGuard guard(streamLock);
    WriteOut();
}

#endif

} // namespace frame
