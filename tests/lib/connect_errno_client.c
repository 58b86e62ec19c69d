/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 The Vantoril developers */

/* Calls QBL_Connect once and reports what it left: connect_errno_client HOST PORT [DESCRIPTORS]. HOST "-"
 * stands for a null host; with DESCRIPTORS the process may open no more than that many descriptors.
 * Standard output carries the library's lines alone; standard error gets "result errno". */
#include "Vantoril.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

int main(int argc, char** argv)
{
    if (argc < 3) {
        return 2;
    }
    if (argc > 3) {
        const rlim_t most = (rlim_t)strtoul(argv[3], NULL, 10);
        const struct rlimit limit = {most, most};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            return 2;
        }
    }
    const char* host = strcmp(argv[1], "-") == 0 ? NULL : argv[1];
    errno = 0;
    const int handle = QBL_Connect(host, atoi(argv[2]));
    const int error = errno;
    fprintf(stderr, "%d %d\n", handle, error);
    if (handle > 0) {
        QBL_Disconnect(handle);
    }
    return 0;
}
