/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 The Vantoril developers */

/* The raw reference probe's course, the same on every platform (raw_probe.h says the rules). */
#include "raw_probe.h"

#include <string.h>

#include "raw_probe_platform.h"

/* Sends up to three echo requests in turn and judges the host by the last round trip measured.
   raw_probe owns the socket, the sent copies and their ticks; await_reply reads datagrams until
   echoed_request matches one to a sent copy or the wait ends. Only the echo counter is shared
   between calls. */
#define ECHO_BYTES 48
#define ATTEMPTS 3
#define SLOW_MS 1000u
#define PING_TTL 64

static unsigned echo_counter = 1;

/* Adds big-endian 16-bit words, folds the carries back in and complements: 0x1FFFE folds to 0xFFFF
   and gives 0. Over a message that already holds its right checksum the result is 0, which is what
   echoed_request tests. */
static uint16_t internet_checksum(const unsigned char* data, int length)
{
    uint32_t sum = 0;
    for (int i = 0; i + 1 < length; i += 2) {
        sum += (uint32_t)data[i] << 8 | data[i + 1];
    }
    if (length & 1) {
        sum += (uint32_t)data[length - 1] << 8;
    }
    while (sum >> 16) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return (uint16_t)~sum;
}

static void make_request(unsigned char* request, uint32_t tick)
{
    /* Relaxed order is enough, since concurrent probes only need different numbers; the cast makes
       them repeat after 65536 requests. */
    uint16_t number = (uint16_t)__atomic_fetch_add(&echo_counter, 1u, __ATOMIC_RELAXED);
    uint16_t sum;
    memset(request, 0, ECHO_BYTES);
    request[0] = 8;
    request[4] = request[6] = (unsigned char)number;
    request[5] = request[7] = (unsigned char)(number >> 8);
    for (int i = 0; i < 4; ++i) {
        request[12 + i] = (unsigned char)(tick >> (8 * i));
    }
    for (int i = 0; i < 32; ++i) {
        request[16 + i] = (unsigned char)(0x20 + i);
    }
    /* Summed while bytes 2 and 3 are still zero from the memset. */
    sum = internet_checksum(request, ECHO_BYTES);
    request[2] = (unsigned char)(sum >> 8);
    request[3] = (unsigned char)sum;
}

/* The index of the request that the datagram echoes whole (an echo reply from the host, exactly 48
 * ICMP bytes, its checksum right), or -1. A ping socket's identifier is the kernel's: compared from
 * byte 6 there. */
static int echoed_request(const raw_icmp* icmp, const unsigned char* datagram, int length, uint32_t from,
    uint32_t address, unsigned char sent[][ECHO_BYTES], int sent_count, int* ttl)
{
    /* The low nibble counts the IPv4 header in 4-byte words: 0x45 gives 20, so a 68-byte datagram
       leaves the 48 of the message. */
    const int header = icmp->kind == RAW_PROBE_RAW && length >= 20 ? (datagram[0] & 0x0F) * 4 : 0;
    const unsigned char* message = datagram + header;
    const int from_byte = icmp->kind == RAW_PROBE_PING ? 6 : 4;
    if ((icmp->kind == RAW_PROBE_RAW && length < 20) || from != address || length - header != ECHO_BYTES ||
        message[0] != 0 || message[1] != 0 || internet_checksum(message, ECHO_BYTES) != 0) {
        return -1;
    }
    *ttl = icmp->kind == RAW_PROBE_RAW ? datagram[8] : PING_TTL;
    for (int i = 0; i < sent_count; ++i) {
        /* Starts past the type and checksum, which differ between a request (type 8) and its reply
           (type 0). */
        if (memcmp(message + from_byte, sent[i] + from_byte, ECHO_BYTES - from_byte) == 0) {
            return i;
        }
    }
    return -1;
}

/* One attempt's wait: 1 with *round_trip set from the echoed request's tick, 0 when nothing counted
 * within the wait. */
static int await_reply(raw_icmp* icmp, uint32_t address, unsigned char sent[][ECHO_BYTES],
    const uint32_t* ticks, int sent_count, uint32_t* round_trip, int* ttl)
{
    const uint32_t start = raw_tick_ms();
    unsigned char datagram[1024];
    for (;;) {
        /* Unsigned subtraction survives the clock's wrap: from 0xFFFFFFF0 to 0x10 is 32 ms. Taken
           anew for each datagram, so unrelated ICMP traffic does not restart the wait. */
        const uint32_t waited = raw_tick_ms() - start;
        uint32_t from;
        int length, which;
        if (waited >= RAW_PROBE_WAIT_MS || raw_icmp_wait(icmp, (int)(RAW_PROBE_WAIT_MS - waited)) != 1) {
            return 0;
        }
        length = raw_icmp_receive(icmp, datagram, sizeof datagram, &from);
        if (length < 0) {
            continue;
        }
        which = echoed_request(icmp, datagram, length, from, address, sent, sent_count, ttl);
        if (which >= 0) {
            *round_trip = raw_tick_ms() - ticks[which];
            return 1;
        }
    }
}

int raw_probe(uint32_t address, int kinds, raw_probe_on_reply on_reply, void* context, int* error)
{
    raw_icmp icmp;
    unsigned char sent[ATTEMPTS][ECHO_BYTES];
    uint32_t ticks[ATTEMPTS];
    uint32_t round_trip = 0;
    if (!raw_icmp_open(&icmp, kinds, error)) {
        return -1;
    }
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        int ttl = 0;
        ticks[attempt] = raw_tick_ms();
        make_request(sent[attempt], ticks[attempt]);
        raw_icmp_send(&icmp, address, sent[attempt], ECHO_BYTES);
        if (!await_reply(&icmp, address, sent, ticks, attempt + 1, &round_trip, &ttl)) {
            break;
        }
        if (on_reply != NULL) {
            on_reply(context, round_trip, ttl);
        }
        if (round_trip < SLOW_MS) {
            break;
        }
    }
    raw_icmp_close(&icmp);
    /* Silence from the start leaves 0 and passes; 1400 ms followed by silence keeps 1400 and
       refuses. */
    return round_trip <= SLOW_MS;
}
