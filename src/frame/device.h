// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

#pragma once

// The platform's part of the output stream: the handle that the text goes to and the writes on it.
// StandardOutput, Release and IsCharacterDevice serve the Windows stream, which binds a handle of its
// own at load; the Linux stream writes to descriptor 1 as it is at each message.
namespace frame {
class Lock;
}

namespace frame::device {

#ifdef _WIN32
using Handle = void*; // a HANDLE; null and INVALID_HANDLE_VALUE name no device
inline constexpr Handle kNone = nullptr;
inline constexpr bool kTextModeAddsCarriageReturn = true;
#else
using Handle = int; // a file descriptor; negative names no device
inline constexpr Handle kNone = -1;
inline constexpr bool kTextModeAddsCarriageReturn = false; // no text mode: a line feed stays one byte
#endif

bool IsUsable(Handle handle);

// A handle of the library's own onto the process's standard output of this moment, or kNone. What the
// application later does with its own handle (closing it, so that the system gives its value to a new
// socket or file) cannot redirect the library's text.
Handle StandardOutput();

// Gives back a handle that StandardOutput returned.
void Release(Handle handle);

// True for a console or terminal, where each message is written out at once.
bool IsCharacterDevice(Handle handle);

#ifndef _WIN32
// The descriptor that the library owns from now on (kNone: none). How it is written to is learnt once,
// here, for every later message; the route of any other descriptor is tested as its messages go.
void Own(Handle handle);
#endif

// Writes the bytes, retrying short writes; a failed or stalled write drops the rest (on POSIX a full
// descriptor, also a non-blocking one, is waited for, and no write raises SIGPIPE). The thread's
// last-error code is as it was before: Winsock reports its errors in the same place.
void WriteAll(Handle handle, const char* data, unsigned length);

#ifndef _WIN32
// WriteAll for one whole message, written by several threads at once: where the system could split
// it (on a socket, or longer than a pipe takes at once), in a turn of `turns`, so that no other
// message that takes its turn comes between its parts.
void WriteMessage(Handle handle, const char* data, unsigned length, Lock* turns);
#endif

} // namespace frame::device
