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
// see them. QBL_Recv is flattened at the link: the socket service's receive runs in its own frame, and its
// rare paths (a resume after a signal, a receive of zero bytes) take what they need as arguments. As a
// call of its own it kept its arguments across recv in a second frame and cost 16 ns a call over raw
// sockets where the bench's one-function wrapper costs 9; flattened, within about 1 ns of the wrapper.
#ifdef _WIN32
#define VANTORIL_TRANSFER_HOT
#define VANTORIL_RECEIVE_ENTRY gnu::noipa
#define VANTORIL_OWN_RECEIVE QBL_Recv
#else
#define VANTORIL_TRANSFER_HOT gnu::hot, gnu::optimize("O2")
#define VANTORIL_RECEIVE_ENTRY VANTORIL_TRANSFER_HOT, gnu::flatten
#define VANTORIL_OWN_RECEIVE ReceiveOnce
#endif
