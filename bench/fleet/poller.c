/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 The Vantoril developers */

/* The fleet's poller: T threads poll every terminal of the plan R rounds (connect, send a 16-byte
 * request, receive the reply exactly, check it, disconnect), once through the library and once on plain
 * sockets with the raw reference probe (bench/raw: the library's rules), round by round in
 * alternating order, so that both meet the same fleet under the same load. Prints one line on stderr:
 *
 *   fleet CONFIG: K terminals, T threads, P polls, W wrong verdicts, B bad replies, library/raw R.RR,
 *   p50 X ms, p99 Y ms
 *
 * W and B are the library's (the raw poller's own, if any, follow on a line of their own and make the
 * exit status 2); p50 and p99 are the library's poll times, connect to disconnect. The library's probe
 * lines go to standard output, which the runner sends to a file.
 *
 *   poller --plan FILE --config NAME [--threads T] [--rounds R] [--icmp raw|ping|auto] [--connect-ms MS]
 *          [--control]
 *
 * --control polls on plain sockets on both sides (the line says "raw/raw" where it says
 * "library/raw"): how far the ratio strays by the machine's noise alone.
 *
 * The plan has one terminal a line: "ADDRESS PORT EXPECTED", EXPECTED 1 when the probe must pass it, 0
 * when it must refuse it, 2 when the terminal is switched off: the probe passes it after its 5 s and the
 * connect must then give up at its deadline, within 5 s, the deadline and a small margin in all. Every
 * connect has the deadline of --connect-ms (default 2000; 0: none), through QBL_ConnectWithin where the
 * library has it (not the 32-bit DLL) and through a non-blocking connect in the raw poller. --icmp picks the
 * hand-made probe's socket: a raw one, a ping socket (Linux), or auto (raw where the process may open one,
 * else ping: what the library does today). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "Vantoril.h"
#include "platform.h"
#include "raw_probe.h"

#define MAX_TERMINALS 1024
#define REQUEST_BYTES 16
#define MAX_REPLY 8192
#define RECEIVE_TIMEOUT_MS 10000
#define EXPECT_TIMEOUT 2
/* What a switched-off terminal's poll may take beyond the probe's wait and the deadline: the threads'
 * turns on a loaded machine. */
#define VERDICT_MARGIN_MS 1000

typedef struct {
    char host[16];
    uint32_t address;
    int port;
    int expected;
} terminal;

typedef struct {
    int passed;    /* the probe let the connection go on, and the connect succeeded */
    int timed_out; /* the connect gave up at its deadline */
    int bad;       /* the reply did not arrive whole and right */
    double ms;
} outcome;

typedef struct {
    unsigned wrong;
    unsigned bad;
    unsigned polls;
    double elapsed_ms;
    double* times;
    unsigned timed;
} tally;

static terminal terminals[MAX_TERMINALS];
static int terminal_count;
static int icmp_kinds = RAW_PROBE_RAW | RAW_PROBE_PING;
static unsigned poll_serial = 1;
static unsigned connect_ms = 2000;

/* --- the request and the reply it asks for (the terminals derive it the same way) ---------------- */

static uint32_t fnv1a(const unsigned char* data, int length)
{
    uint32_t hash = 2166136261u;
    for (int i = 0; i < length; ++i) {
        hash = (hash ^ data[i]) * 16777619u;
    }
    return hash;
}

static int reply_length(const unsigned char* request)
{
    return 1024 + (int)(fnv1a(request, REQUEST_BYTES) % 7169u);
}

static unsigned char reply_byte(const unsigned char* request, int i)
{
    return (unsigned char)(request[i % REQUEST_BYTES] ^ ((i * 7 + (i >> 8)) & 0xFF));
}

static void put32(unsigned char* at, uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        at[i] = (unsigned char)(value >> (8 * i));
    }
}

static void make_request(unsigned char* request, int index)
{
    uint32_t serial = __atomic_fetch_add(&poll_serial, 1u, __ATOMIC_RELAXED);
    memcpy(request, "VFLT", 4);
    put32(request + 4, (uint32_t)index);
    put32(request + 8, serial);
    put32(request + 12, serial * 2654435761u ^ 0x5bd1e995u);
}

static int reply_is_right(const unsigned char* request, const unsigned char* reply, int length)
{
    for (int i = 0; i < length; ++i) {
        if (reply[i] != reply_byte(request, i)) {
            return 0;
        }
    }
    return 1;
}

/* --- the hand-made probe --------------------------------------------------------------------------- */

/* 1: the host may be connected to; the same verdicts as the library's probe (bench/raw). */
static int hand_made_probe(uint32_t address)
{
    int error;
    int verdict = raw_probe(address, icmp_kinds, NULL, NULL, &error);
    if (verdict < 0) {
        fprintf(stderr, "poller: no ICMP socket (error %d)\n", error);
        return 0;
    }
    return verdict;
}

/* --- one poll each way ----------------------------------------------------------------------------- */

static outcome poll_library(int index)
{
    const terminal* t = &terminals[index];
    unsigned char request[REQUEST_BYTES];
    unsigned char reply[MAX_REPLY];
    outcome result = {0, 0, 0, 0};
    double start = fleet_now_ms();
#ifdef VANTORIL_HAS_CONNECT_WITHIN
    int handle = QBL_ConnectWithin(t->host, t->port, connect_ms);
#else
    int handle = QBL_Connect(t->host, t->port);
#endif
    if (handle == 0) {
        result.timed_out = fleet_is_timeout(fleet_last_error());
    } else {
        int length;
        result.passed = 1;
        make_request(request, index);
        length = reply_length(request);
        result.bad = !(QBL_SetTimeout(handle, RECEIVE_TIMEOUT_MS) &&
            QBL_Send(handle, (const char*)request, REQUEST_BYTES) &&
            QBL_RecvExpectSizeData(handle, (char*)reply, length) && reply_is_right(request, reply, length));
        QBL_Disconnect(handle);
    }
    result.ms = fleet_now_ms() - start;
    return result;
}

static outcome poll_raw(int index)
{
    const terminal* t = &terminals[index];
    unsigned char request[REQUEST_BYTES];
    unsigned char reply[MAX_REPLY];
    outcome result = {0, 0, 0, 0};
    double start = fleet_now_ms();
    if (hand_made_probe(t->address)) {
        intptr_t s =
            fleet_tcp_connect(t->address, t->port, connect_ms, RECEIVE_TIMEOUT_MS, &result.timed_out);
        if (s >= 0) {
            int length;
            result.passed = 1;
            make_request(request, index);
            length = reply_length(request);
            result.bad = !(fleet_tcp_send_all(s, request, REQUEST_BYTES) &&
                fleet_tcp_receive_exactly(s, reply, length) && reply_is_right(request, reply, length));
            fleet_tcp_close(s);
        }
    }
    result.ms = fleet_now_ms() - start;
    return result;
}

/* --- a round: every terminal once, by T threads ---------------------------------------------------- */

typedef struct {
    outcome (*poll)(int index);
    const int* order;
    unsigned next;
    tally* tally;
} round_work;

/* A switched-off terminal's right verdict is the time-out, in time; any other's the probe's. */
static int verdict_is_right(int expected, outcome result)
{
    if (expected == EXPECT_TIMEOUT) {
        return !result.passed && result.timed_out &&
            result.ms <= RAW_PROBE_WAIT_MS + connect_ms + VERDICT_MARGIN_MS;
    }
    return result.passed == expected;
}

static void count(tally* tally, int index, outcome result)
{
    int wrong = !verdict_is_right(terminals[index].expected, result);
    __atomic_fetch_add(&tally->wrong, (unsigned)wrong, __ATOMIC_RELAXED);
    __atomic_fetch_add(&tally->bad, (unsigned)result.bad, __ATOMIC_RELAXED);
    __atomic_fetch_add(&tally->polls, 1u, __ATOMIC_RELAXED);
    tally->times[__atomic_fetch_add(&tally->timed, 1u, __ATOMIC_RELAXED)] = result.ms;
}

static void round_thread(void* argument)
{
    round_work* work = argument;
    for (;;) {
        unsigned slot = __atomic_fetch_add(&work->next, 1u, __ATOMIC_RELAXED);
        if (slot >= (unsigned)terminal_count) {
            return;
        }
        count(work->tally, work->order[slot], work->poll(work->order[slot]));
    }
}

static int run_round(outcome (*poll)(int), const int* order, int threads, tally* tally)
{
    round_work work = {poll, order, 0, tally};
    double start = fleet_now_ms();
    int ok = fleet_run_threads(threads, round_thread, &work);
    tally->elapsed_ms += fleet_now_ms() - start;
    return ok;
}

/* --- the plan, the order of a round, the figures ---------------------------------------------------- */

static int read_plan(const char* path)
{
    FILE* plan = fopen(path, "r");
    char host[64];
    int port, expected;
    if (plan == NULL) {
        return 0;
    }
    while (terminal_count < MAX_TERMINALS && fscanf(plan, "%63s %d %d", host, &port, &expected) == 3) {
        terminal* t = &terminals[terminal_count];
        if (strlen(host) >= sizeof t->host || (t->address = fleet_address(host)) == 0) {
            fclose(plan);
            return 0;
        }
        strcpy(t->host, host);
        t->port = port;
        t->expected = expected;
        ++terminal_count;
    }
    fclose(plan);
    return terminal_count > 0;
}

/* A fresh order every round (the same for both pollers in it), so that no thread always meets the
 * same terminals; xorshift, seeded by the round. */
static void shuffle(int* order, int round)
{
    uint32_t state = 0x9E3779B9u * (uint32_t)(round + 1);
    for (int i = 0; i < terminal_count; ++i) {
        order[i] = i;
    }
    for (int i = terminal_count - 1; i > 0; --i) {
        int j;
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        j = (int)(state % (uint32_t)(i + 1));
        int swap = order[i];
        order[i] = order[j];
        order[j] = swap;
    }
}

static int by_value(const void* a, const void* b)
{
    double x = *(const double*)a, y = *(const double*)b;
    return (x > y) - (x < y);
}

static double percentile(double* times, unsigned count, double fraction)
{
    unsigned at;
    if (count == 0) {
        return 0;
    }
    qsort(times, count, sizeof *times, by_value);
    at = (unsigned)(fraction * (double)(count - 1) + 0.5);
    return times[at];
}

static const char* option(int argc, char** argv, const char* name, const char* otherwise)
{
    for (int i = 1; i + 1 < argc; ++i) {
        if (strcmp(argv[i], name) == 0) {
            return argv[i + 1];
        }
    }
    return otherwise;
}

int main(int argc, char** argv)
{
    const char* plan = option(argc, argv, "--plan", NULL);
    const char* config = option(argc, argv, "--config", "linux");
    const char* icmp = option(argc, argv, "--icmp", "auto");
    int control = 0;
    outcome (*first)(int) = poll_library;
    int threads = atoi(option(argc, argv, "--threads", "32"));
    int rounds = atoi(option(argc, argv, "--rounds", "3"));
    long connect = atol(option(argc, argv, "--connect-ms", "2000"));
    tally library = {0}, raw = {0};
    int* order;
    int ok = 1;
    double ratio;
    if (plan == NULL || !read_plan(plan) || threads < 1 || threads > 1024 || rounds < 1 || rounds > 10000 ||
        connect < 0 || connect > 600000) {
        fprintf(stderr,
            "usage: poller --plan FILE --config NAME [--threads T] [--rounds R] "
            "[--icmp raw|ping|auto] [--connect-ms MS] [--control]\n");
        return 64;
    }
    connect_ms = (unsigned)connect;
    for (int i = 1; i < argc; ++i) {
        control |= strcmp(argv[i], "--control") == 0;
    }
    if (control) {
        first = poll_raw;
    }
    icmp_kinds = strcmp(icmp, "raw") == 0 ? RAW_PROBE_RAW
        : strcmp(icmp, "ping") == 0       ? RAW_PROBE_PING
                                          : RAW_PROBE_RAW | RAW_PROBE_PING;
    if (!fleet_net_start()) {
        fprintf(stderr, "poller: no network start-up\n");
        return 1;
    }
    order = calloc((size_t)terminal_count, sizeof *order);
    library.times = calloc((size_t)terminal_count * (size_t)rounds, sizeof(double));
    raw.times = calloc((size_t)terminal_count * (size_t)rounds, sizeof(double));
    if (order == NULL || library.times == NULL || raw.times == NULL) {
        return 1;
    }
    for (int round = 0; round < rounds && ok; ++round) {
        shuffle(order, round);
        if (round % 2 == 0) {
            ok = run_round(first, order, threads, &library) && run_round(poll_raw, order, threads, &raw);
        } else {
            ok = run_round(poll_raw, order, threads, &raw) && run_round(first, order, threads, &library);
        }
    }
    fflush(stdout);
    if (!ok) {
        fprintf(stderr, "poller: could not start %d threads\n", threads);
        return 1;
    }
    ratio = (library.polls / library.elapsed_ms) / (raw.polls / raw.elapsed_ms);
    fprintf(stderr,
        "fleet %s: %d terminals, %d threads, %u polls, %u wrong verdicts, %u bad replies, %s %.2f, "
        "p50 %.1f ms, p99 %.1f ms\n",
        config, terminal_count, threads, library.polls, library.wrong, library.bad,
        control ? "raw/raw" : "library/raw", ratio, percentile(library.times, library.timed, 0.50),
        percentile(library.times, library.timed, 0.99));
    fprintf(stderr,
        "fleet %s detail: %s %.1f polls/s, raw %.1f polls/s (raw: %u wrong verdicts, %u bad replies)\n",
        config, control ? "raw" : "library", library.polls * 1000.0 / library.elapsed_ms,
        raw.polls * 1000.0 / raw.elapsed_ms, raw.wrong, raw.bad);
    return raw.wrong || raw.bad ? 2 : 0;
}
