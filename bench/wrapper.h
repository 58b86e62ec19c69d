// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

// A one-level wrapper of the bench's own, built as a shared object beside the library: each exported
// function makes the same system calls as the raw step of its row, so that its row against raw shows
// what any call across a shared library's boundary costs here, the floor for the library's rows.
#pragma once

extern "C" {
int BenchWrapSend(int s, const char* data, int length);
int BenchWrapRecv(int s, char* buffer, int length);
int BenchWrapRecvExact(int s, char* buffer, int length);
int BenchWrapSetTimeout(int s, unsigned timeoutMs);
}
