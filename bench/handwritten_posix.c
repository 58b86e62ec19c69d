/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 The Vantoril developers */

/* The work of QBL_Connect written by hand in plain C, for the bench to set the library's connect beside:
 * the host resolved, the raw reference probe (bench/raw: the library's rules on a raw socket, a ping
 * socket where raw ones are refused), the probe's lines written to descriptor 1 (one write each,
 * formatted by snprintf), then a TCP socket connected. */
#include "handwritten.h"

#include "raw_probe.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

enum { kDataSize = 32 };

static void Say(int print, const char* text, int length)
{
    if (print && length > 0 && write(1, text, (size_t)length) < 0) {
        /* lost, as a printf's would be */
    }
}

typedef struct {
    int print;
    const char* dotted;
} Lines;

static void SayReply(void* context, uint32_t roundTrip, int ttl)
{
    const Lines* lines = context;
    char line[96];
    Say(lines->print, line,
        snprintf(line, sizeof line, "\nReply from %s: bytes=%d time=%ums TTL=%d", lines->dotted, kDataSize,
            (unsigned)roundTrip, ttl));
}

/* The raw reference probe (bench/raw): a raw socket, a ping socket where raw ones are refused. */
static int Probe(const struct sockaddr_in* to, const char* dotted, int print)
{
    Lines lines = {print, dotted};
    int error = 0;
    const int verdict =
        raw_probe(to->sin_addr.s_addr, RAW_PROBE_RAW | RAW_PROBE_PING, SayReply, &lines, &error);
    Say(print, "\n", 1);
    return verdict == 1;
}

int HandProbeAndConnect(const char* host, int port, int print)
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    struct addrinfo* found = NULL;
    if (getaddrinfo(host, NULL, &hints, &found) != 0 || found == NULL) {
        return -1;
    }
    struct sockaddr_in to;
    memcpy(&to, found->ai_addr, sizeof to);
    freeaddrinfo(found);
    char dotted[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &to.sin_addr, dotted, sizeof dotted);
    char line[96];
    Say(print, line, snprintf(line, sizeof line, "\nPinging %s with %d bytes of data:\n", dotted, kDataSize));
    if (!Probe(&to, dotted, print)) {
        return -1;
    }
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        return -1;
    }
    to.sin_port = htons((unsigned short)port);
    if (connect(s, (const struct sockaddr*)&to, sizeof to) != 0) {
        close(s);
        return -1;
    }
    return s;
}
