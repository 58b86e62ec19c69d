// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

#pragma once

// The reachability probe run before every connection: up to three ICMP echo requests with ping-style
// lines on standard output. Yields 1 when a connection may be attempted, 0 when not.
int ProbeHost(const char* host);
