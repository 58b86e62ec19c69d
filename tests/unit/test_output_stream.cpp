// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

// The output stream's behaviour that is the same on every platform, on a file: long strings and whole
// messages across threads. What differs by device and platform is in test_output_<platform>.cpp.
#include "captured_output.h"
#include "threaded_messages.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(OutputStream, LongStringComesOutWhole)
{
    std::string text(64 * 1024, ' ');
    for (size_t i = 0; i < text.size(); ++i) {
        text[i] = static_cast<char>('A' + i % 26);
    }
    CapturedOutput output;
    frame::Print("<%s>", text.c_str());
    EXPECT_EQ(output.Text(), "<" + text + ">");
}

TEST(OutputStream, MessagesFromThreadsDoNotMix)
{
    CapturedOutput output;
    threaded::PrintFromThreads();
    threaded::ExpectWholeMessagesInOrder(output.Text());
}

} // namespace
