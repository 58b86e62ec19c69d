// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

// GCC emits calls to these for zero-initialisation and structure copies even in freestanding code;
// with no C runtime linked, the library brings its own.
#include <stddef.h>

extern "C" {

void* memset(void* destination, int value, size_t count)
{
    // The volatile stores keep the compiler from recognising the loop as a memset and replacing it
    // with a call to this very function, which would recurse without end.
    auto* out = static_cast<volatile unsigned char*>(destination);
    for (size_t i = 0; i < count; ++i) {
        out[i] = static_cast<unsigned char>(value);
    }
    return destination;
}

void* memcpy(void* destination, const void* source, size_t count)
{
    auto* out = static_cast<volatile unsigned char*>(destination);
    const auto* in = static_cast<const unsigned char*>(source);
    for (size_t i = 0; i < count; ++i) {
        out[i] = in[i];
    }
    return destination;
}

void* memmove(void* destination, const void* source, size_t count)
{
    auto* out = static_cast<volatile unsigned char*>(destination);
    const auto* in = static_cast<const unsigned char*>(source);
    // Overlap decides the direction. Moving 4 bytes from offset 0 to offset 2 runs backward, so
    // bytes 2 and 3 are read before they are overwritten.
    if (out < in) {
        for (size_t i = 0; i < count; ++i) {
            out[i] = in[i];
        }
    } else {
        // Counting from count down to 1 keeps the unsigned index from wrapping, and a count of 0
        // copies nothing.
        for (size_t i = count; i > 0; --i) {
            out[i - 1] = in[i - 1];
        }
    }
    return destination;
}

int memcmp(const void* left, const void* right, size_t count)
{
    // Compared as unsigned, so 0x80 ranks above 0x7F.
    const auto* a = static_cast<const unsigned char*>(left);
    const auto* b = static_cast<const unsigned char*>(right);
    for (size_t i = 0; i < count; ++i) {
        if (a[i] != b[i]) {
            return a[i] < b[i] ? -1 : 1;
        }
    }
    return 0;
}
}
