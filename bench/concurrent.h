// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

// Concurrent connects: one process of a run that scripts/run-bench starts several of at once. Its threads
// connect to a loopback listener of the process's own until a deadline, each connect through the library
// (probe and connect) or, for the row's other side, with a raw probe and connect of the bench's own.
// The platform's part is in concurrent_posix.cpp and concurrent_windows.cpp.
#pragma once

namespace concurrent {

// A monotonic clock, in seconds.
double Seconds();
// Socket start-up for the raw side, where the platform has one; false when it failed.
bool StartSockets();
// A listener on 127.0.0.1 that accepts and closes every connection on a thread of its own; its port, or
// 0 when it could not be made.
int StartListener();
// Runs body(index) on `count` threads at once and waits for them all.
void OnThreads(int count, void (*body)(int index));
// The raw reference probe of 127.0.0.1 (bench/raw, on a socket of the call's own: a ping socket where
// the kernel gives one, else raw), then a TCP connect to the port and a close: true when both worked.
bool RawProbeAndConnect(int port);

} // namespace concurrent
