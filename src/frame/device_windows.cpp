#include "frame/device.h"

#include <windows.h>

namespace frame::device {

bool IsUsable(Handle handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

Handle StandardOutput() { return GetStdHandle(STD_OUTPUT_HANDLE); }

bool IsCharacterDevice(Handle handle) { return GetFileType(handle) == FILE_TYPE_CHAR; }

void WriteAll(Handle handle, const char* data, unsigned length)
{
    const DWORD callersError = GetLastError();
    while (length > 0) {
        DWORD written = 0;
        if (!WriteFile(handle, data, length, &written, nullptr) || written == 0) {
            break;
        }
        data += written;
        length -= written;
    }
    SetLastError(callersError);
}

} // namespace frame::device
