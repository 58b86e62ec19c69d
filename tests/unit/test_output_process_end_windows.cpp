// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

// As a process ends, the system stops its other threads wherever they are, possibly inside Print with
// the stream's lock held. The last flush must still write out and return. This leaves the lock held
// for good, so it lives in a program of its own.
#include "frame/output.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

namespace {

constexpr DWORD kPipeRoom = 4096;
constexpr DWORD kBoundMs = 10000;

HANDLE StartThread(LPTHREAD_START_ROUTINE body, void* argument)
{
    return CreateThread(nullptr, 0, body, argument, 0, nullptr);
}

DWORD WINAPI PrintLongMessage(void*)
{
    static const std::string text(64 * 1024, 'x');
    frame::Print("%s\n", text.c_str());
    return 0;
}

DWORD WINAPI Drain(void* pipe)
{
    char chunk[4096];
    DWORD got = 0;
    while (ReadFile(pipe, chunk, sizeof chunk, &got, nullptr) && got > 0) { }
    return 0;
}

DWORD WINAPI FlushAtEnd(void*)
{
    frame::FlushOutputAtProcessEnd();
    return 0;
}

} // namespace

TEST(OutputAtProcessEnd, FlushReturnsWhenAnEndedThreadHeldTheLock)
{
    HANDLE reader = nullptr;
    HANDLE writer = nullptr;
    ASSERT_TRUE(CreatePipe(&reader, &writer, nullptr, kPipeRoom));
    frame::BindOutput(writer);

    // Nobody reads yet, so the printing thread blocks in a write with the lock held.
    HANDLE printer = StartThread(PrintLongMessage, nullptr);
    ASSERT_EQ(WaitForSingleObject(printer, 1000), static_cast<DWORD>(WAIT_TIMEOUT));
    ASSERT_TRUE(TerminateThread(printer, 1));
    WaitForSingleObject(printer, kBoundMs);

    HANDLE drain = StartThread(Drain, reader);
    HANDLE flusher = StartThread(FlushAtEnd, nullptr);
    EXPECT_EQ(WaitForSingleObject(flusher, kBoundMs), static_cast<DWORD>(WAIT_OBJECT_0));

    CloseHandle(writer);
    WaitForSingleObject(drain, kBoundMs);
    for (HANDLE handle : {printer, drain, flusher, reader}) {
        CloseHandle(handle);
    }
}
