/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 The Vantoril developers */

/* What the fleet poller needs from the system, one implementation per platform (platform_posix.c,
 * platform_windows.c): threads, a clock, and the plain TCP sockets of the raw poller
 * (its probe is bench/raw's). */
#ifndef FLEET_PLATFORM_H
#define FLEET_PLATFORM_H

#include <stdint.h>

/* Runs body(argument) on `count` threads at once and returns when all have ended; 0 if one could not
 * be started (the ones started are still waited for). */
int fleet_run_threads(int count, void (*body)(void*), void* argument);

/* Monotonic milliseconds, with fractions. */
double fleet_now_ms(void);

/* The network start-up the poller holds for its whole run (Winsock; nothing elsewhere). */
int fleet_net_start(void);

/* IPv4 address in network order from dotted text; 0 on failure. */
uint32_t fleet_address(const char* dotted);

/* A plain TCP connection, blocking once connected: -1 on failure, with *timed_out 1 when the connect
 * was given up at its deadline of connect_ms (a non-blocking connect and a wait; 0: no deadline, the
 * system's own). Receives wait at most timeout_ms. */
intptr_t fleet_tcp_connect(uint32_t address, int port, unsigned connect_ms, int timeout_ms, int* timed_out);

/* The socket error code of the calling thread (errno, WSAGetLastError) and whether it is a connect's
 * time-out (ETIMEDOUT, WSAETIMEDOUT). */
int fleet_last_error(void);
int fleet_is_timeout(int error);
int fleet_tcp_send_all(intptr_t s, const unsigned char* data, int length);
int fleet_tcp_receive_exactly(intptr_t s, unsigned char* data, int length);
void fleet_tcp_close(intptr_t s);

#endif
