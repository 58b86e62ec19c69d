/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 The Vantoril developers */

/* Connects and disconnects COUNT times to 127.0.0.1:PORT, for a count of the system calls that each
 * connect makes. Each connection carries one request of 16 bytes (QBL_Send), as a poller's does. With
 * "discarded" the library's text is discarded first (QBL_SetOutput(-1)); with "stdout" it goes to
 * descriptor 1, whatever the caller made it; "refused" discards it and expects every connect to fail
 * (nothing listens at PORT). Prints nothing of its own; exit status 0 when every call went as
 * expected.
 *
 * With PAUSE_MS, it sleeps that long after each connect (the ping_group_range test follows its connects
 * in time).
 *
 *     syscalls_client PORT stdout|discarded|refused COUNT [PAUSE_MS] */
#include "Vantoril.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

int main(int argc, char** argv)
{
    if (argc < 4) {
        return 9;
    }
    const int port = atoi(argv[1]);
    const int refused = strcmp(argv[2], "refused") == 0;
    if ((refused || strcmp(argv[2], "discarded") == 0) && QBL_SetOutput(-1) != 1) {
        return 8;
    }
    const int count = atoi(argv[3]);
    const long pauseMs = argc > 4 ? atol(argv[4]) : 0;
    const struct timespec pause = {pauseMs / 1000, pauseMs % 1000 * 1000000};
    for (int i = 0; i < count; ++i) {
        const int handle = QBL_Connect("127.0.0.1", port);
        if (refused && handle != 0) {
            return 1;
        }
        if (!refused &&
            (handle <= 0 || QBL_Send(handle, "attendance, now?", 16) != 1 || QBL_Disconnect(handle) != 0)) {
            return 1;
        }
        if (pauseMs > 0) {
            nanosleep(&pause, NULL);
        }
    }
    return 0;
}
