// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

#include "frame/device.h"

#include <windows.h>

namespace frame::device {

// GetStdHandle gives null when the process has no standard output and INVALID_HANDLE_VALUE when it
// fails, so both count as unusable.
bool IsUsable(Handle handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

Handle StandardOutput()
{
    const HANDLE process = GetCurrentProcess();
    const HANDLE shared = GetStdHandle(STD_OUTPUT_HANDLE);
    HANDLE own = nullptr;
    // Not inherited: a child of the application gets no copy of it.
    if (!IsUsable(shared) ||
        !DuplicateHandle(process, shared, process, &own, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        return kNone;
    }
    return own;
}

void Release(Handle handle)
{
    if (IsUsable(handle)) {
        CloseHandle(handle);
    }
}

bool IsCharacterDevice(Handle handle) { return GetFileType(handle) == FILE_TYPE_CHAR; }

void WriteAll(Handle handle, const char* data, unsigned length)
{
    const DWORD callersError = GetLastError();
    while (length > 0) {
        DWORD written = 0;
        // A write that succeeds with 0 bytes also ends the loop, which could otherwise repeat
        // forever with length unchanged.
        if (!WriteFile(handle, data, length, &written, nullptr) || written == 0) {
            break;
        }
        data += written;
        length -= written;
    }
    SetLastError(callersError);
}

} // namespace frame::device
