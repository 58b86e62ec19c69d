/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 The Vantoril developers */

/* Connects and disconnects COUNT times to 127.0.0.1:PORT, for a count of the system calls that each
 * connect makes. With "discarded" the library's text is discarded first (QBL_SetOutput(-1)); with
 * "stdout" it goes to descriptor 1, whatever the caller made it; "refused" discards it and expects every
 * connect to fail (nothing listens at PORT). Prints nothing of its own; exit status 0 when every call
 * went as expected.
 *
 *     syscalls_client PORT stdout|discarded|refused COUNT */
#include "Vantoril.h"

#include <stdlib.h>
#include <string.h>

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
    for (int i = 0; i < count; ++i) {
        const int handle = QBL_Connect("127.0.0.1", port);
        if (refused) {
            if (handle != 0) {
                return 1;
            }
            continue;
        }
        if (handle <= 0 || QBL_Disconnect(handle) != 0) {
            return 1;
        }
    }
    return 0;
}
