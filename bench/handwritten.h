// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

// A probe and connect written by hand in plain C (bench/handwritten_posix.c): the work that QBL_Connect
// does, for the bench to compare the library's connect with.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// The connected socket, or -1. With `print` 0 the probe's three lines are not written.
int HandProbeAndConnect(const char* host, int port, int print);

#ifdef __cplusplus
}
#endif
