/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 The Vantoril developers */

/* Connects to 127.0.0.1:PORT with the library, sends one line to the echo peer, reads it back and
 * disconnects; prints its own verdict on standard error. With "closed-stdin" it first closes
 * descriptor 0, so that the first socket would be descriptor 0. Exit status 0 when all went as
 * expected. */
#include "Vantoril.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc < 2) {
        return 2;
    }
    if (argc > 2 && strcmp(argv[2], "closed-stdin") == 0) {
        close(0);
    }
    const int handle = QBL_Connect("127.0.0.1", atoi(argv[1]));
    if (handle <= 0) {
        fprintf(stderr, "connect gave %d\n", handle);
        return 1;
    }
    const int flags = fcntl(handle, F_GETFD);
    if (flags < 0 || (flags & FD_CLOEXEC) == 0) {
        fprintf(stderr, "handle %d is not close-on-exec\n", handle);
        return 1;
    }
    char line[16] = {0};
    if (QBL_SetTimeout(handle, 10000) != 1 || QBL_Send(handle, "ECHO\nhello", 10) != 1 ||
        QBL_RecvExpectSizeData(handle, line, 5) != 1 || memcmp(line, "hello", 5) != 0) {
        fprintf(stderr, "transfer failed\n");
        return 1;
    }
    if (QBL_Disconnect(handle) != 0 || QBL_Disconnect(handle) != -1) {
        fprintf(stderr, "disconnect failed\n");
        return 1;
    }
    fprintf(stderr, "handle %d\n", handle);
    return 0;
}
