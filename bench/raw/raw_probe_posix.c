/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 The Vantoril developers */

/* The raw probe's system calls on POSIX: a raw ICMP socket or a Linux ping socket. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "raw_probe.h"
#include "raw_probe_platform.h"

/* Gives the probe its clock and one ICMP socket, which raw_icmp_open fills into the caller's
   raw_icmp and the send, wait and receive calls then use until raw_icmp_close. The waits run on
   the same monotonic clock that stamps the requests. */
int raw_probe_start(void) { return 1; }

uint32_t raw_tick_ms(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    /* Widened to 64 bits before the multiplication, so only the final cast wraps: 5 s and
       250000000 ns give 5250. */
    return (uint32_t)((uint64_t)now.tv_sec * 1000u + (uint64_t)now.tv_nsec / 1000000u);
}

static int open_kind(raw_icmp* icmp, int kind, int* error)
{
    const int s =
        socket(AF_INET, (kind == RAW_PROBE_RAW ? SOCK_RAW : SOCK_DGRAM) | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (s < 0) {
        *error = errno;
        return 0;
    }
    icmp->s = s;
    icmp->kind = kind;
    return 1;
}

/* The second kind is tried only when the first is not asked for or fails. When both fail, *error
   holds the second one's code; with no kind asked it stays 0. */
int raw_icmp_open(raw_icmp* icmp, int kinds, int* error)
{
    const int first = kinds & RAW_PROBE_PING_FIRST ? RAW_PROBE_PING : RAW_PROBE_RAW;
    const int second = first == RAW_PROBE_RAW ? RAW_PROBE_PING : RAW_PROBE_RAW;
    *error = 0;
    return ((kinds & first) && open_kind(icmp, first, error)) ||
        ((kinds & second) && open_kind(icmp, second, error));
}

int raw_icmp_send(raw_icmp* icmp, uint32_t address, const unsigned char* message, int length)
{
    struct sockaddr_in where;
    memset(&where, 0, sizeof where);
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = address;
    return sendto((int)icmp->s, message, (size_t)length, 0, (struct sockaddr*)&where, sizeof where) == length;
}

int raw_icmp_wait(raw_icmp* icmp, int timeout_ms)
{
    const uint32_t start = raw_tick_ms();
    for (;;) {
        struct pollfd readable = {(int)icmp->s, POLLIN, 0};
        const uint32_t waited = raw_tick_ms() - start;
        /* Recomputed after a signal interrupts poll, so the bound holds: 1200 of 5000 ms gone
           leaves 3800. It stops at 0 because poll takes a negative time-out as endless. */
        const int left = waited < (uint32_t)timeout_ms ? timeout_ms - (int)waited : 0;
        const int result = poll(&readable, 1, left);
        if (result >= 0 || errno != EINTR) {
            return result < 0 ? -1 : result > 0;
        }
    }
}

int raw_icmp_receive(raw_icmp* icmp, unsigned char* buffer, int capacity, uint32_t* from)
{
    struct sockaddr_in sender;
    socklen_t length = sizeof sender;
    const ssize_t got =
        recvfrom((int)icmp->s, buffer, (size_t)capacity, 0, (struct sockaddr*)&sender, &length);
    *from = got >= 0 ? sender.sin_addr.s_addr : 0;
    return (int)got;
}

void raw_icmp_close(raw_icmp* icmp) { close((int)icmp->s); }
