// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

// The library's printf formatter, the same on every platform.
#include "frame/format.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <string>

namespace {

// Every test here compares one finished string: Formatted starts the argument list, FormatTo
// parses the format and hands its text to this callback, and the callback appends it to the
// std::string whose address travels as context. Text is taken by length, so a piece needs no
// terminator.
void AppendTo(void* context, const char* text, unsigned length)
{
    static_cast<std::string*>(context)->append(text, length);
}

std::string Formatted(const char* format, ...)
{
    std::string text;
    va_list args;
    va_start(args, format);
    frame::FormatTo(AppendTo, &text, format, args);
    va_end(args);
    return text;
}

TEST(Format, SignedDecimal)
{
    EXPECT_EQ(Formatted("%d", 0), "0");
    EXPECT_EQ(Formatted("%d", 42), "42");
    EXPECT_EQ(Formatted("%d", -42), "-42");
    EXPECT_EQ(Formatted("%d", INT_MAX), "2147483647");
    // INT_MIN has no positive int counterpart, so the digits cannot come from negating the value
    // as an int.
    EXPECT_EQ(Formatted("%d", INT_MIN), "-2147483648");
    EXPECT_EQ(Formatted("%i", -7), "-7");
    EXPECT_EQ(Formatted("%ld", LONG_MIN), std::to_string(LONG_MIN));
    EXPECT_EQ(Formatted("%ld", 1000L), "1000");
}

// Plain conversions take an int and the l forms a long; mixing them must keep the arguments in step
// where the two widths differ.
TEST(Format, IntAndLongArgumentsInStep)
{
    EXPECT_EQ(Formatted("%d %ld %d %lu %u", -1, -2L, 3, 4UL, 5u), "-1 -2 3 4 5");
    EXPECT_EQ(Formatted("%ld|%d", LONG_MAX, INT_MIN), std::to_string(LONG_MAX) + "|-2147483648");
}

TEST(Format, UnsignedDecimal)
{
    EXPECT_EQ(Formatted("%u", 0u), "0");
    EXPECT_EQ(Formatted("%u", UINT_MAX), "4294967295");
    // Above INT_MAX but within 32 bits: read as a signed 32-bit value it would print as
    // -294967296.
    EXPECT_EQ(Formatted("%lu", 4000000000UL), "4000000000");
    EXPECT_EQ(Formatted("%lu", ULONG_MAX), std::to_string(ULONG_MAX));
}

TEST(Format, StringsAndLiterals)
{
    EXPECT_EQ(Formatted("Host not found: %s\n", "no.such.host"), "Host not found: no.such.host\n");
    EXPECT_EQ(Formatted("%s", ""), "");
    EXPECT_EQ(Formatted("[%s]", static_cast<const char*>(nullptr)), "[(null)]");
    // A doubled percent sign takes no argument, so the 3 is still there for %d.
    EXPECT_EQ(Formatted("100%% of %d%%", 3), "100% of 3%");
    EXPECT_EQ(Formatted("%c%c", 'o', 'k'), "ok");
    EXPECT_EQ(Formatted("no conversions"), "no conversions");
}

TEST(Format, TrailingPercentStopsAtTheEnd)
{
    EXPECT_EQ(Formatted("50%"), "50%");
    // The format ends inside a conversion: the terminator must not be stepped over, and the
    // unfinished characters come out as they are.
    EXPECT_EQ(Formatted("50%l"), "50%l");
}

TEST(Format, ArgumentsInOrderOfTheReplyLine)
{
    EXPECT_EQ(Formatted("\nReply from %s: bytes=%d time=%ldms TTL=%d", "127.0.0.1", 32, 1500L, 128),
        "\nReply from 127.0.0.1: bytes=32 time=1500ms TTL=128");
}

} // namespace
