/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 The Vantoril developers */

/* The fleet poller's system calls on Windows (run under Wine here). */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <stdlib.h>
#include <string.h>

#include "platform.h"

/* Carries the function and its argument through the single pointer that CreateThread passes on. */
typedef struct {
    void (*body)(void*);
    void* argument;
} thread_start;

static DWORD WINAPI thread_main(LPVOID start)
{
    thread_start* what = start;
    what->body(what->argument);
    return 0;
}

int fleet_run_threads(int count, void (*body)(void*), void* argument)
{
    HANDLE* threads = calloc((size_t)count, sizeof *threads);
    /* Shared by all the threads and living on this stack, so the function must not return before
       the waits below have ended. */
    thread_start start = {body, argument};
    int started = 0;
    if (threads == NULL) {
        return 0;
    }
    while (started < count) {
        threads[started] = CreateThread(NULL, 0, thread_main, &start, 0, NULL);
        /* The failed slot is not counted, so the waits cover only valid handles and the result
           becomes 0. */
        if (threads[started] == NULL) {
            break;
        }
        ++started;
    }
    for (int i = 0; i < started; ++i) {
        /* Waiting on one handle at a time avoids the 64-handle limit of WaitForMultipleObjects;
           the poller accepts up to 1024 threads. The order does not matter, since all must end
           anyway. */
        WaitForSingleObject(threads[i], INFINITE);
        CloseHandle(threads[i]);
    }
    free(threads);
    return started == count;
}

double fleet_now_ms(void)
{
    /* The frequency is fixed while the system runs, so it is kept between calls; 0 means it has
       not been read yet. */
    static LARGE_INTEGER frequency;
    LARGE_INTEGER now;
    if (frequency.QuadPart == 0) {
        QueryPerformanceFrequency(&frequency);
    }
    QueryPerformanceCounter(&now);
    /* Multiplying before dividing keeps the fractions: 25000 counts at 10000000 a second are 2.5
       ms. */
    return (double)now.QuadPart * 1000.0 / (double)frequency.QuadPart;
}

int fleet_net_start(void)
{
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

uint32_t fleet_address(const char* dotted)
{
    unsigned long address = inet_addr(dotted);
    return address == INADDR_NONE ? 0 : (uint32_t)address;
}

static struct sockaddr_in socket_address(uint32_t address, int port)
{
    struct sockaddr_in where;
    memset(&where, 0, sizeof where);
    where.sin_family = AF_INET;
    where.sin_port = htons((u_short)port);
    where.sin_addr.s_addr = address;
    return where;
}

/* 0 when connected within the deadline; -1 otherwise, *timed_out saying whether it passed. Winsock
 * reports a failed connect in the exception set. */
static int connect_within(SOCKET s, const struct sockaddr_in* where, unsigned connect_ms, int* timed_out)
{
    u_long non_blocking = 1;
    fd_set connected, failed;
    /* 2500 ms becomes 2 s and 500000 us. */
    struct timeval limit = {(long)(connect_ms / 1000), (long)(connect_ms % 1000) * 1000};
    if (ioctlsocket(s, FIONBIO, &non_blocking) != 0) {
        return -1;
    }
    if (connect(s, (const struct sockaddr*)where, sizeof *where) != 0) {
        int ready;
        /* WSAEWOULDBLOCK is the normal answer of a non-blocking connect that has begun; any other
           error is final. */
        if (WSAGetLastError() != WSAEWOULDBLOCK) {
            return -1;
        }
        FD_ZERO(&connected);
        FD_SET(s, &connected);
        FD_ZERO(&failed);
        FD_SET(s, &failed);
        /* select cuts each set down to the sockets that are ready, so afterwards membership in
           failed marks a refused connect. Winsock ignores the first argument. */
        ready = select(0, NULL, &connected, &failed, &limit);
        if (ready == 0) {
            *timed_out = 1;
            /* A select that runs out of time returns 0 without an error code, so the one
               fleet_is_timeout looks for is set here. */
            WSASetLastError(WSAETIMEDOUT);
            return -1;
        }
        if (ready < 0 || FD_ISSET(s, &failed)) {
            return -1;
        }
    }
    /* Back to blocking mode: the send and receive loops treat a would-block error as a failure. */
    non_blocking = 0;
    return ioctlsocket(s, FIONBIO, &non_blocking);
}

intptr_t fleet_tcp_connect(uint32_t address, int port, unsigned connect_ms, int timeout_ms, int* timed_out)
{
    struct sockaddr_in where = socket_address(address, port);
    /* Winsock takes this limit as a DWORD of milliseconds, not as the timeval used on POSIX. */
    DWORD limit = (DWORD)timeout_ms;
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    *timed_out = 0;
    if (s == INVALID_SOCKET) {
        return -1;
    }
    /* With connect_ms 0 the system's own connect time-out applies. Either path gives 0 on success;
       otherwise the socket is closed here, so the caller has nothing to release. */
    if (setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, (const char*)&limit, sizeof limit) != 0 ||
        (connect_ms == 0 ? connect(s, (struct sockaddr*)&where, sizeof where)
                         : connect_within(s, &where, connect_ms, timed_out)) != 0) {
        closesocket(s);
        return -1;
    }
    return (intptr_t)s;
}

int fleet_last_error(void) { return WSAGetLastError(); }
int fleet_is_timeout(int error) { return error == WSAETIMEDOUT; }

int fleet_tcp_send_all(intptr_t s, const unsigned char* data, int length)
{
    while (length > 0) {
        int sent = send((SOCKET)s, (const char*)data, length, 0);
        /* SOCKET_ERROR is -1, so this one test covers errors as well as a send of nothing. A
           partial send moves data on and goes round again. */
        if (sent <= 0) {
            return 0;
        }
        data += sent;
        length -= sent;
    }
    return 1;
}

int fleet_tcp_receive_exactly(intptr_t s, unsigned char* data, int length)
{
    while (length > 0) {
        int got = recv((SOCKET)s, (char*)data, length, 0);
        /* Covers the peer's close (0) and errors, including the receive limit running out. Bytes
           already received stay in data, so the buffer is complete only when 1 is returned. */
        if (got <= 0) {
            return 0;
        }
        data += got;
        length -= got;
    }
    return 1;
}

void fleet_tcp_close(intptr_t s) { closesocket((SOCKET)s); }
