// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

#pragma once

#include <winsock2.h>

namespace net {

// A socket set for select that holds one socket: the start of an fd_set, which is all that Winsock reads
// (the count and the sockets it gives) and all that it writes back (those of them that are ready). The
// full set's 64 slots would only make each wait's frame half a kilobyte.
struct OneSocketSet {
    u_int fd_count;
    SOCKET fd_array[1];
};

inline fd_set* OnlyIn(OneSocketSet* set, SOCKET socket)
{
    set->fd_count = 1;
    set->fd_array[0] = socket;
    return reinterpret_cast<fd_set*>(set);
}

} // namespace net
