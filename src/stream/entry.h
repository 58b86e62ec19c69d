// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

#pragma once

// How the transfer exports are built and how the library calls QBL_Recv itself, by platform.
//
// Windows: sized like the rest of the DLL; QBL_RecvExpectSizeData calls the export's own entry, so that
// a caller who patches that entry sees every receive (the compiler may neither inline QBL_Recv there
// nor call a copy of its own).
// Linux: the send, receive and time-out paths compiled for speed, where -Os would put taken branches
// on them, for a few bytes; the library's own receives run QBL_Recv's code in place, with its null test
// and results, bound inside the library: not a call through the PLT, so a preloaded QBL_Recv does not
// see them.
#ifdef _WIN32
#define VANTORIL_TRANSFER_HOT
#define VANTORIL_RECEIVE_ENTRY gnu::noipa
#define VANTORIL_OWN_RECEIVE QBL_Recv
#else
#define VANTORIL_TRANSFER_HOT gnu::hot, gnu::optimize("O2")
#define VANTORIL_RECEIVE_ENTRY VANTORIL_TRANSFER_HOT
#define VANTORIL_OWN_RECEIVE ReceiveOnce
#endif
