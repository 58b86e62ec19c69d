/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 The Vantoril developers */

/* Calls QBL_ConnectWithin once and reports what it gave: connect_within_client HOST PORT TIMEOUT_MS.
 * Standard output carries the library's lines alone; standard error gets one line
 * "result error elapsed_ms blocking echoed": the handle, the socket error code after a 0, the call's
 * own time, whether the connection blocks (1) or not (0), and whether "hello" came back from the peer
 * (-1 for both without a connection). For the 64-bit DLL and the shared object alike. */
#include "Vantoril.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>

static unsigned long NowMs(void) { return GetTickCount(); }
static int LastError(void) { return WSAGetLastError(); }

/* A receive with nothing to read: a non-blocking socket fails at once with WSAEWOULDBLOCK, a blocking
 * one waits out the receive time-out. */
static int Blocks(int handle)
{
    const DWORD limit = 300;
    char byte;
    setsockopt((SOCKET)handle, SOL_SOCKET, SO_RCVTIMEO, (const char*)&limit, sizeof limit);
    recv((SOCKET)handle, &byte, 1, 0);
    return WSAGetLastError() != WSAEWOULDBLOCK;
}

/* The library's last clean-up resets the thread's socket error: a start-up of the program's own keeps
 * the code of a failed connect readable. */
static void HoldSocketLibrary(void)
{
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
}
#else
#include <errno.h>
#include <fcntl.h>
#include <time.h>

static unsigned long NowMs(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (unsigned long)now.tv_sec * 1000UL + (unsigned long)(now.tv_nsec / 1000000);
}

static int LastError(void) { return errno; }
static int Blocks(int handle) { return (fcntl(handle, F_GETFL) & O_NONBLOCK) == 0; }
static void HoldSocketLibrary(void) { }
#endif

int main(int argc, char** argv)
{
    if (argc != 4) {
        return 2;
    }
    HoldSocketLibrary();
    const unsigned long started = NowMs();
    const int handle = QBL_ConnectWithin(argv[1], atoi(argv[2]), (unsigned int)strtoul(argv[3], NULL, 10));
    const int error = handle == 0 ? LastError() : 0;
    const unsigned long elapsed = NowMs() - started;
    int blocking = -1;
    int echoed = -1;
    if (handle != 0) {
        char back[6] = {0};
        blocking = Blocks(handle);
        echoed = QBL_SetTimeout(handle, 5000) == 1 && QBL_Send(handle, "hello", 5) == 1 &&
            QBL_RecvExpectSizeData(handle, back, 5) == 1 && memcmp(back, "hello", 5) == 0;
        QBL_Disconnect(handle);
    }
    fflush(stdout);
    fprintf(stderr, "%d %d %lu %d %d\n", handle, error, elapsed, blocking, echoed);
    return 0;
}
