// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

#pragma once

#include "net/net.h"

// What the POSIX services (posix.cpp) and the probe's ICMP socket (posix_icmp.cpp) share.
namespace net::posix {

// A descriptor at 0, 1 or 2 moved above them, close-on-exec; the one given is closed then.
int AboveStandardStreams(int descriptor);

// The probe's socket, which OpenSocket gives for a raw ICMP socket, known by its descriptor until it is
// closed; the probe opens, uses and closes it on one thread.
SOCKET OpenProbeSocket(int family);
bool IsProbeSocket(int descriptor);
int CloseProbeSocket(int descriptor);

} // namespace net::posix
