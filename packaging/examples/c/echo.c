/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 The Vantoril developers */

/* Echo through Vantoril: connect to an echo server, send COUNT bytes, read them back, then wait for more
 * that never comes, to see the receive time-out. Build and run (Linux, with the library installed):
 *   cc echo.c $(pkg-config --cflags --libs vantoril) -o echo && ./echo 127.0.0.1 7 1048576
 * On Windows link with Vantoril.lib or libVantoril.dll.a and ws2_32, with Vantoril.dll beside the program.
 * The library prints its probe lines on standard output first. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#include <winsock2.h>
#define LAST_ERROR() WSAGetLastError()
#define TIMED_OUT(error) ((error) == WSAETIMEDOUT)
#else
#include <errno.h>
#define LAST_ERROR() errno
#define TIMED_OUT(error) ((error) == EAGAIN || (error) == EWOULDBLOCK)
#endif

#include "Vantoril.h"

int main(int argc, char** argv)
{
    const char* host = argc > 1 ? argv[1] : "127.0.0.1";
    int port = argc > 2 ? atoi(argv[2]) : 7;
    int count = argc > 3 ? atoi(argv[3]) : 1048576;
    char* sent = malloc(count > 0 ? (size_t)count : 1);
    char* received = malloc(count > 0 ? (size_t)count : 1);
    char more[1];
    int size = (int)sizeof more;
    int handle;
#ifdef _WIN32
    /* Held to the end: the library's last clean-up would otherwise reset the error code to read. */
    WSADATA winsock;
    WSAStartup(MAKEWORD(2, 2), &winsock);
#endif
    if (sent == NULL || received == NULL) {
        return 1;
    }
    for (int i = 0; i < count; ++i) {
        sent[i] = (char)(i * 31 + 7);
    }

    handle = QBL_Connect(host, port);
    if (handle == 0) {
        printf("connect failed: error %d\n", LAST_ERROR());
        return 1;
    }
    QBL_SetTimeout(handle, 2000);
    if (!QBL_Send(handle, sent, count) || !QBL_RecvExpectSizeData(handle, received, count)) {
        printf("echo failed: error %d\n", LAST_ERROR());
        QBL_Disconnect(handle);
        return 1;
    }
    printf("echoed %d bytes, %s\n", count, memcmp(sent, received, (size_t)count) == 0 ? "intact" : "CHANGED");

    QBL_SetTimeout(handle, 300);
    if (!QBL_Recv(handle, more, &size) && TIMED_OUT(LAST_ERROR())) {
        printf("time-out: nothing more within 300 ms (error %d)\n", LAST_ERROR());
    }
    QBL_Disconnect(handle);
    free(sent);
    free(received);
    return 0;
}
