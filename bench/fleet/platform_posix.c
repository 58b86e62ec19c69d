/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 The Vantoril developers */

/* The fleet poller's system calls on Linux. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "platform.h"

/* pthread_create passes one pointer to its thread, so the function and its argument travel
   together. */
typedef struct {
    void (*body)(void*);
    void* argument;
} thread_start;

static void* thread_main(void* start)
{
    thread_start* what = start;
    what->body(what->argument);
    return NULL;
}

int fleet_run_threads(int count, void (*body)(void*), void* argument)
{
    pthread_t* threads = calloc((size_t)count, sizeof *threads);
    /* One record on this stack serves all the threads, which only read it. It stays valid because
       the joins below finish before the function returns. */
    thread_start start = {body, argument};
    int started = 0;
    if (threads == NULL) {
        return 0;
    }
    /* started is both the next free slot and the number of threads to join. If the third of four
       cannot be created, it stays 2, two threads are joined and the result is 0. */
    while (started < count && pthread_create(&threads[started], NULL, thread_main, &start) == 0) {
        ++started;
    }
    for (int i = 0; i < started; ++i) {
        pthread_join(threads[i], NULL);
    }
    free(threads);
    return started == count;
}

double fleet_now_ms(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    /* 2 s and 500000 ns give 2000.5. */
    return (double)now.tv_sec * 1000.0 + (double)now.tv_nsec / 1e6;
}

int fleet_net_start(void) { return 1; }

uint32_t fleet_address(const char* dotted)
{
    struct in_addr address;
    return inet_pton(AF_INET, dotted, &address) == 1 ? address.s_addr : 0;
}

static struct sockaddr_in socket_address(uint32_t address, int port)
{
    struct sockaddr_in where;
    memset(&where, 0, sizeof where);
    where.sin_family = AF_INET;
    where.sin_port = htons((uint16_t)port);
    where.sin_addr.s_addr = address;
    return where;
}

/* 0 when connected within the deadline; -1 otherwise, *timed_out saying whether it passed. */
static int connect_within(int s, const struct sockaddr_in* where, unsigned connect_ms, int* timed_out)
{
    /* The end is kept as a point in time, so a wait cut short by a signal resumes with what is
       left and not with the full connect_ms. */
    double deadline = fleet_now_ms() + connect_ms;
    int error = 0;
    socklen_t length = sizeof error;
    /* The original flags are kept so that the last line can make the socket blocking again for the
       sends and receives. */
    int flags = fcntl(s, F_GETFL);
    if (flags < 0 || fcntl(s, F_SETFL, flags | O_NONBLOCK) != 0) {
        return -1;
    }
    if (connect(s, (const struct sockaddr*)where, sizeof *where) != 0) {
        /* In both cases the connect goes on in the background, so its outcome is waited for below.
           Any other error is final. */
        if (errno != EINPROGRESS && errno != EINTR) {
            return -1;
        }
        for (;;) {
            struct pollfd wait = {s, POLLOUT, 0};
            double left = deadline - fleet_now_ms();
            int ready;
            if (left <= 0) {
                *timed_out = 1;
                /* Running out of time sets no errno by itself; this is the value fleet_is_timeout
                   looks for. */
                errno = ETIMEDOUT;
                return -1;
            }
            /* The cast drops the fraction, so 12.7 ms left waits 13. Without the added 1, the last
               0.4 ms would become a wait of 0 and the loop would spin. left is above 0 here, so
               the wait is never negative, which poll takes as endless. */
            ready = poll(&wait, 1, (int)left + 1);
            if (ready > 0) {
                break;
            }
            if (ready < 0 && errno != EINTR) {
                return -1;
            }
        }
        /* A socket turns writable when its connect fails as well as when it succeeds; SO_ERROR
           tells the two apart. */
        if (getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            errno = error;
            return -1;
        }
    }
    return fcntl(s, F_SETFL, flags);
}

intptr_t fleet_tcp_connect(uint32_t address, int port, unsigned connect_ms, int timeout_ms, int* timed_out)
{
    struct sockaddr_in where = socket_address(address, port);
    /* Split into seconds and microseconds: 1500 ms becomes 1 s and 500000 us. */
    struct timeval limit = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    *timed_out = 0;
    if (s < 0) {
        return -1;
    }
    /* The receive limit is set first, then connect_ms picks the plain blocking connect (0) or the
       one with a deadline. Both give 0 on success, and a failure at either step closes the socket. */
    if (setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
        (connect_ms == 0 ? connect(s, (struct sockaddr*)&where, sizeof where)
                         : connect_within(s, &where, connect_ms, timed_out)) != 0) {
        close(s);
        return -1;
    }
    return s;
}

int fleet_last_error(void) { return errno; }
int fleet_is_timeout(int error) { return error == ETIMEDOUT; }

int fleet_tcp_send_all(intptr_t s, const unsigned char* data, int length)
{
    while (length > 0) {
        /* With MSG_NOSIGNAL a connection closed by the peer shows up as an error return; otherwise
           SIGPIPE would by default end the process. */
        ssize_t sent = send((int)s, data, (size_t)length, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return 0;
        }
        /* send may take only part: after 10 of 16 bytes, the next turn sends the remaining 6. */
        data += sent;
        length -= (int)sent;
    }
    return 1;
}

int fleet_tcp_receive_exactly(intptr_t s, unsigned char* data, int length)
{
    while (length > 0) {
        ssize_t got = recv((int)s, data, (size_t)length, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        /* 0 means the peer closed the connection, and a negative result includes the receive limit
           running out. That limit applies to each recv, so a reply arriving in pieces can take
           longer in total. */
        if (got <= 0) {
            return 0;
        }
        data += got;
        length -= (int)got;
    }
    return 1;
}

void fleet_tcp_close(intptr_t s) { close((int)s); }
