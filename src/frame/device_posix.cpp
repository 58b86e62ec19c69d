#include "frame/device.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace frame::device {

bool IsUsable(Handle handle) { return handle >= 0; }

// A duplicate of descriptor 1, so that a caller who closes or replaces standard output later changes
// nothing for the library; closed at unload.
Handle StandardOutput()
{
    const int callersError = errno;
    const Handle duplicate = fcntl(1, F_DUPFD_CLOEXEC, 3);
    errno = callersError;
    return duplicate;
}

void Release(Handle handle)
{
    if (IsUsable(handle)) {
        close(handle);
    }
}

bool IsCharacterDevice(Handle handle) { return isatty(handle) == 1; }

void WriteAll(Handle handle, const char* data, unsigned length)
{
    const int callersError = errno;
    while (length > 0) {
        const ssize_t written = write(handle, data, length);
        if (written < 0 && errno == EINTR) {
            continue;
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
