// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

#pragma once

#include "net/net.h"

// The reachability probe run before every connection: up to three ICMP echo requests with ping-style
// lines on standard output. Yields 1 when a connection may be attempted, 0 when not. Once the host's name
// has resolved, its address is in *resolved; a probe that passes the host unjudged (no rights for its
// socket) resolves nothing and leaves *resolved as it was.
int ProbeHost(const char* host, in_addr* resolved);

// The probe of a connection that aims at the host as given, not at the address that it resolved to.
inline int ProbeHost(const char* host)
{
    in_addr unused;
    return ProbeHost(host, &unused);
}
