// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

#include "frame/format.h"

namespace frame {
namespace {

unsigned LengthOf(const char* text)
{
    unsigned length = 0;
    while (text[length] != '\0') {
        ++length;
    }
    return length;
}

void PutUnsigned(TextSink sink, void* context, unsigned long value, bool negative)
{
    char digits[24]; // room for a 64-bit long and its sign
    unsigned first = sizeof digits;
    do {
        digits[--first] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    if (negative) {
        digits[--first] = '-';
    }
    sink(context, digits + first, sizeof digits - first);
}

void PutSigned(TextSink sink, void* context, long value)
{
    // Negate in unsigned arithmetic so that the most negative value comes out right.
    const unsigned long magnitude = value < 0 ? 0UL - static_cast<unsigned long>(value) : value;
    PutUnsigned(sink, context, magnitude, value < 0);
}

} // namespace

void FormatTo(TextSink sink, void* context, const char* format, va_list args)
{
    const char* literal = format;
    const char* at = format;
    while (*at != '\0') {
        if (*at != '%') {
            ++at;
            continue;
        }
        sink(context, literal, static_cast<unsigned>(at - literal));
        const char* conversion = at + 1;
        // The l forms read a long, the plain ones an int: the two differ in width where long is 64 bits.
        const bool isLong = *conversion == 'l';
        if (isLong) {
            ++conversion;
        }
        switch (*conversion) {
        case 'd':
        case 'i':
            PutSigned(sink, context, isLong ? va_arg(args, long) : va_arg(args, int));
            break;
        case 'u':
            PutUnsigned(sink, context, isLong ? va_arg(args, unsigned long) : va_arg(args, unsigned), false);
            break;
        case 'c': {
            const char c = static_cast<char>(va_arg(args, int));
            sink(context, &c, 1);
            break;
        }
        case 's': {
            const char* text = va_arg(args, const char*);
            if (text == nullptr) {
                text = "(null)";
            }
            sink(context, text, LengthOf(text));
            break;
        }
        case '%':
            sink(context, "%", 1);
            break;
        default:
            // Unknown or truncated conversion: show it as written.
            if (*conversion == '\0') {
                sink(context, at, static_cast<unsigned>(conversion - at));
                return;
            }
            sink(context, at, static_cast<unsigned>(conversion + 1 - at));
            break;
        }
        at = conversion + 1;
        literal = at;
    }
    sink(context, literal, static_cast<unsigned>(at - literal));
}

} // namespace frame
