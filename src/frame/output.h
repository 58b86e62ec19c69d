// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

#pragma once

#include "frame/device.h"

// The library's own standard output stream. On Windows (output.cpp): text mode (LF written as CR LF),
// written out per message on a character device, gathered in a 4096-byte buffer for files and pipes. On
// Linux (output_posix.cpp) each message is one write to descriptor 1 as it is then, and only Print
// applies. Failed writes go unnoticed.
namespace frame {

// Binds the stream to a handle of its own onto the process's standard output of this moment (at load).
void BindStandardOutput();

// Binds the stream to a given handle, which stays the caller's; one that names no device discards all
// text.
void BindOutput(device::Handle handle);

#ifndef _WIN32
// Binds the stream to a descriptor that is the library's own from now on: closed when the stream is bound
// again.
void BindOwnedOutput(device::Handle handle);
#endif

// Writes out whatever the buffer holds.
void FlushOutput();

// Writes out whatever the buffer holds and gives back the handle that BindStandardOutput took (at
// unload); the stream then discards all text.
void ReleaseOutput();

// The same as the process ends: a thread that the system ended inside Print may still hold the lock,
// so the text is written out without waiting for it.
void FlushOutputAtProcessEnd();

// printf for the conversions the messages use: %d, %ld, %u, %lu, %s, %%.
void Print(const char* format, ...) __attribute__((format(gnu_printf, 1, 2)));

} // namespace frame
