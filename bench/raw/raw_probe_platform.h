/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 The Vantoril developers */

/* What the raw probe needs from the system, one implementation per platform (raw_probe_posix.c,
 * raw_probe_windows.c): an ICMP socket and a millisecond clock. */
#ifndef RAW_PROBE_PLATFORM_H
#define RAW_PROBE_PLATFORM_H

#include <stdint.h>

typedef struct {
    intptr_t s;
    int kind; /* RAW_PROBE_RAW or RAW_PROBE_PING */
} raw_icmp;

/* Monotonic milliseconds, wrapping at 2^32 as the request's tick does. */
uint32_t raw_tick_ms(void);
/* Opens a socket of one of the kinds asked, in the order asked; 0 on failure, with the code in *error. */
int raw_icmp_open(raw_icmp* icmp, int kinds, int* error);
int raw_icmp_send(raw_icmp* icmp, uint32_t address, const unsigned char* message, int length);
/* 1 readable, 0 nothing within timeout_ms, -1 failure. */
int raw_icmp_wait(raw_icmp* icmp, int timeout_ms);
/* One datagram: its length (-1 on failure) and its sender in *from. */
int raw_icmp_receive(raw_icmp* icmp, unsigned char* buffer, int capacity, uint32_t* from);
void raw_icmp_close(raw_icmp* icmp);

#endif
