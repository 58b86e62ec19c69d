// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

#pragma once

// The course that QBL_Connect and QBL_ConnectWithin share: the Winsock start-ups around the probe and
// the connection, the socket's set-up, and the clean-ups after a failure that keep its error code for
// the caller.
#include "net/net.h"

// The 32-bit DLL has QBL_Connect alone: the course stays inlined into it, as it always was, which keeps
// its image in its file blocks. Where QBL_ConnectWithin shares it, it is one copy.
#if defined(_WIN32) && !defined(_WIN64)
#define VANTORIL_CONNECT_STEP [[gnu::always_inline]] inline
#else
#define VANTORIL_CONNECT_STEP
#endif

namespace connection {

// How an export connects its socket, once the probe has passed and the connection's start-up is held,
// within the export's deadline. QBL_Connect's own way (a blocking connect) goes to the host as written,
// read as a dotted address; any other to the address that the probe resolved, or else to what the name
// resolves to. Passed as an argument, not in a table: a table of addresses would need fixups at load.
using Connect = int (*)(SOCKET socket, const sockaddr_in& destination, DWORD timeoutMs);

// The course of QBL_Connect and QBL_ConnectWithin, one copy for both: the probe under a start-up of its
// own, the connection's start-up, the connect, and that start-up given back when the connect failed,
// each clean-up keeping the failure's error code for the caller. The export's result.
VANTORIL_CONNECT_STEP int ConnectAfterProbe(const char* host, int port, DWORD timeoutMs, Connect connect);

} // namespace connection
