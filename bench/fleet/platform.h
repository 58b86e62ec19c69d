/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 The Vantoril developers */

/* What the fleet poller needs from the system, one implementation per platform (platform_posix.c,
 * platform_windows.c): threads, a clock, and the plain sockets of the raw poller. */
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

/* The hand-made probe's ICMP socket: a raw one (datagrams arrive with their IPv4 header), or on Linux
 * an ICMP datagram socket (the ICMP message alone; the kernel chooses the identifier and passes on only
 * replies that carry it). */
enum { FLEET_ICMP_RAW = 1, FLEET_ICMP_PING = 2 };
typedef struct {
    intptr_t s;
    int kind;
} fleet_icmp;

/* Opens the socket of the kind asked (FLEET_ICMP_RAW, FLEET_ICMP_PING, or both bits: raw first, then
 * ping); 0 on failure, with the system's code in *error. */
int fleet_icmp_open(fleet_icmp* icmp, int kinds, int* error);
int fleet_icmp_send(fleet_icmp* icmp, uint32_t address, const unsigned char* message, int length);
/* 1 readable, 0 nothing within timeout_ms, -1 failure. */
int fleet_icmp_wait(fleet_icmp* icmp, int timeout_ms);
/* One datagram: its length (-1 on failure) and its sender in *from. */
int fleet_icmp_receive(fleet_icmp* icmp, unsigned char* buffer, int capacity, uint32_t* from);
void fleet_icmp_close(fleet_icmp* icmp);

#endif
