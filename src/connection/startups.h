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

// How an export reaches its peer once the probe has passed (leaving the address that it resolved, or
// INADDR_NONE) and the connection's start-up is held. A `Resolve` settles the address before the socket
// is opened (false: none, the caller's error code set); without one the connection goes to the dotted
// address that the host reads as. A `Connect` connects the open socket, within the export's deadline.
// Passed as arguments, not in a table: a table of addresses would need fixups at load.
using Resolve = bool (*)(const char* host, in_addr* address);
using Connect = int (*)(SOCKET socket, const sockaddr_in& destination, DWORD timeoutMs);

// The course of QBL_Connect and QBL_ConnectWithin, one copy for both: the probe under a start-up of its
// own, the connection's start-up, the connect, and that start-up given back when the connect failed,
// each clean-up keeping the failure's error code for the caller. The export's result.
VANTORIL_CONNECT_STEP int ConnectAfterProbe(
    const char* host, int port, Resolve resolve, Connect connect, DWORD timeoutMs);

} // namespace connection
