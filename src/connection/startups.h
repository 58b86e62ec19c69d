// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

#pragma once

// The connection steps that QBL_Connect and QBL_ConnectWithin share: the Winsock start-ups around the
// probe and the connection, and the clean-ups after a failure that keep its error code for the caller.
#include "net/net.h"

// The 32-bit DLL has QBL_Connect alone: the steps stay inlined into it, as they always were, which keeps
// its image in its file blocks. Where QBL_ConnectWithin shares them, each is one copy.
#if defined(_WIN32) && !defined(_WIN64)
#define VANTORIL_CONNECT_STEP [[gnu::always_inline]] inline
#else
#define VANTORIL_CONNECT_STEP
#endif

namespace connection {

// The probe under a start-up of its own, released when it is done; the probe's verdict, and the address
// that the host resolved to in *resolved when it resolved.
VANTORIL_CONNECT_STEP int ProbeUnderOwnStartup(const char* host, in_addr* resolved);

// The start-up that a connection carries until it is disconnected: false when none is held, also when
// Winsock grants any version but 2.2.
VANTORIL_CONNECT_STEP bool TakeConnectionStartup();

// A clean-up after a failure keeps the caller's error code that the failure left.
VANTORIL_CONNECT_STEP void ReleaseStartupKeepingError();
VANTORIL_CONNECT_STEP void CloseKeepingError(SOCKET socket);

} // namespace connection
