// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

// The formatter and the output stream: the input's first byte picks the stream's device (a file that
// gathers, or a character device that takes each message at once) and how often to flush; the rest is
// a NUL-separated series of format strings, each printed with sixteen arguments that every conversion
// can take (pointers to NUL-terminated text, which %d and %u read as the bits of their slot).
#include "frame/format.h"
#include "frame/output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr unsigned kArguments = 16;

void Append(void* context, const char* text, unsigned length)
{
    static_cast<std::string*>(context)->append(text, length);
}

std::string Formatted(const char* format, ...)
{
    std::string text;
    va_list args;
    va_start(args, format);
    frame::FormatTo(Append, &text, format, args);
    va_end(args);
    return text;
}

// Each '%' may take one argument at most; a format that could take more than there are is cut.
std::string WithinArguments(const std::string& format)
{
    unsigned percents = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '%' && ++percents > kArguments) {
            return format.substr(0, i);
        }
    }
    return format;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const int file = open("/tmp", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    static const int terminalLike = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (size == 0) {
        return 0;
    }
    const unsigned mode = data[0];
    frame::BindOutput(mode & 1 ? terminalLike : file);
    if (file >= 0) {
        ftruncate(file, 0);
        lseek(file, 0, SEEK_SET);
    }
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const char* texts[kArguments] = {"", "a", "198.18.0.2", "%d", "%s%s", "\n", "\xBC\xD3", "x"};
    for (unsigned i = 8; i < kArguments; ++i) {
        texts[i] = "Winsock";
    }
    size_t start = 0;
    unsigned printed = 0;
    while (start <= rest.size()) {
        size_t end = rest.find('\0', start);
        if (end == std::string::npos) {
            end = rest.size();
        }
        const std::string format = WithinArguments(rest.substr(start, end - start));
        frame::Print(format.c_str(), texts[0], texts[1], texts[2], texts[3], texts[4], texts[5], texts[6],
            texts[7], texts[8], texts[9], texts[10], texts[11], texts[12], texts[13], texts[14], texts[15]);
        // Text without a conversion comes out as it stands.
        if (format.find('%') == std::string::npos &&
            Formatted(format.c_str(), texts[0], texts[1], texts[2], texts[3], texts[4], texts[5], texts[6],
                texts[7], texts[8], texts[9], texts[10], texts[11], texts[12], texts[13], texts[14],
                texts[15]) != format) {
            std::abort();
        }
        if ((mode >> 1) != 0 && ++printed % (mode >> 1) == 0) {
            frame::FlushOutput();
        }
        start = end + 1;
    }
    frame::FlushOutput();
    return 0;
}
