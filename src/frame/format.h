// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

#pragma once

#include <stdarg.h>

namespace frame {

// Receives the formatted text piece by piece, so a string of any length needs no buffer of its own.
using TextSink = void (*)(void* context, const char* text, unsigned length);

// The printf conversions the library's messages use: %d %i %u and their l forms, %s, %c, %%.
// Anything else is copied as it stands.
void FormatTo(TextSink sink, void* context, const char* format, va_list args);

} // namespace frame
