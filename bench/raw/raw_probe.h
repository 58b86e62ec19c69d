/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 The Vantoril developers */

/* The raw reference probe: the library's reachability probe written on plain sockets, once, for every
 * bench and the fleet to set the library beside. Its rules are the library's: up to three echo requests
 * of 48 bytes (the process's counter as identifier and sequence, the send tick at bytes 12-15, the
 * pattern 0x20..0x3F behind it), each attempt waiting up to 5 s; only a whole echo of one of its requests
 * from the host counts; a round trip of 1000 ms or more tries again; the host passes when the last round
 * trip is at most 1000 ms, or when it never answers. The socket calls are in raw_probe_posix.c and
 * raw_probe_windows.c. */
#ifndef RAW_PROBE_H
#define RAW_PROBE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The sockets the probe may use: a raw one (datagrams with their IPv4 header), a Linux ICMP datagram
 * socket (the message alone; the kernel sets the identifier), both (raw first), or both with
 * RAW_PROBE_PING_FIRST (ping first). Winsock has raw sockets only. */
enum { RAW_PROBE_RAW = 1, RAW_PROBE_PING = 2, RAW_PROBE_PING_FIRST = 4 };

/* How long one attempt waits for its reply. */
enum { RAW_PROBE_WAIT_MS = 5000 };

/* Called for every reply that counts: its round trip, and the TTL it came with (64 on a ping socket,
 * which gives no header). */
typedef void (*raw_probe_on_reply)(void* context, uint32_t round_trip_ms, int ttl);

/* The system's socket start-up (Winsock; nothing elsewhere): 1 when it worked. The caller may do it
 * itself instead. */
int raw_probe_start(void);

/* Probes `address` (IPv4, network order): 1 the host may be connected to, 0 it is refused (too slow), -1
 * no ICMP socket could be opened, with the system's code in *error. on_reply may be NULL. Thread-safe:
 * every call has a socket of its own. */
int raw_probe(uint32_t address, int kinds, raw_probe_on_reply on_reply, void* context, int* error);

#ifdef __cplusplus
}
#endif

#endif
