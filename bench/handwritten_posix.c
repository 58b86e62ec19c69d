/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 The Vantoril developers */

/* The work of QBL_Connect written by hand in plain C, for the bench to set the library's connect beside:
 * the host resolved, one ICMP echo request on a raw socket (a ping socket where raw ones are refused),
 * a wait and reads until its reply, the probe's three lines written to descriptor 1 (one write each,
 * formatted by snprintf), the ICMP socket closed, then a TCP socket connected. No checks beyond what a
 * careful program makes: the reply's type, identifier, sequence and sender. */
#include "handwritten.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { kDataSize = 32, kHeaderSize = 8, kReplyRoom = 324, kWaitMs = 5000 };

static unsigned short sequence;

static unsigned short Checksum(const unsigned char* data, int length)
{
    unsigned long sum = 0;
    for (int i = 0; i + 1 < length; i += 2) {
        sum += (unsigned)data[i] << 8 | data[i + 1];
    }
    if (length % 2) {
        sum += (unsigned)data[length - 1] << 8;
    }
    while (sum >> 16) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return (unsigned short)~sum;
}

static long Milliseconds(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000L + now.tv_nsec / 1000000;
}

static void Say(int print, const char* text, int length)
{
    if (print && length > 0 && write(1, text, (size_t)length) < 0) {
        /* lost, as a printf's would be */
    }
}

static int OpenIcmp(int* datagram)
{
    int s = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    *datagram = 0;
    if (s < 0) {
        s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
        *datagram = 1;
    }
    return s;
}

/* True when the datagram is the echo reply to the request with `id` and `seq` from `from`. */
static int IsReply(const unsigned char* bytes, int length, int datagram, unsigned id, unsigned seq,
    const struct sockaddr_in* sender, const struct sockaddr_in* to, int* ttl)
{
    const int header = datagram ? 0 : (bytes[0] & 0x0F) * 4;
    if (length < header + kHeaderSize || sender->sin_addr.s_addr != to->sin_addr.s_addr) {
        return 0;
    }
    const unsigned char* icmp = bytes + header;
    *ttl = datagram ? 64 : bytes[8];
    return icmp[0] == 0 && (datagram || ((unsigned)icmp[4] << 8 | icmp[5]) == id) &&
        ((unsigned)icmp[6] << 8 | icmp[7]) == seq;
}

static int Probe(const struct sockaddr_in* to, const char* dotted, int print)
{
    int datagram;
    const int s = OpenIcmp(&datagram);
    if (s < 0) {
        return 0;
    }
    const unsigned id = (unsigned)getpid() & 0xFFFF;
    const unsigned seq = ++sequence;
    unsigned char request[kHeaderSize + kDataSize] = {8, 0, 0, 0, id >> 8, id & 0xFF, seq >> 8, seq & 0xFF};
    for (int i = 0; i < kDataSize; ++i) {
        request[kHeaderSize + i] = (unsigned char)('a' + i % 23);
    }
    const unsigned short sum = Checksum(request, sizeof request);
    request[2] = sum >> 8;
    request[3] = sum & 0xFF;
    const long sent = Milliseconds();
    int answered = 0;
    if (sendto(s, request, sizeof request, 0, (const struct sockaddr*)to, sizeof *to) == sizeof request) {
        for (int reads = 0; reads < 16 && !answered; ++reads) {
            struct pollfd wait = {s, POLLIN, 0};
            if (poll(&wait, 1, kWaitMs) <= 0) {
                break;
            }
            unsigned char reply[kReplyRoom];
            struct sockaddr_in sender;
            socklen_t senderLength = sizeof sender;
            const ssize_t got = recvfrom(s, reply, sizeof reply, 0, (struct sockaddr*)&sender, &senderLength);
            int ttl = 0;
            if (got > 0 && IsReply(reply, (int)got, datagram, id, seq, &sender, to, &ttl)) {
                char line[96];
                Say(print, line,
                    snprintf(line, sizeof line, "\nReply from %s: bytes=%d time=%ldms TTL=%d", dotted,
                        kDataSize, Milliseconds() - sent, ttl));
                answered = 1;
            }
        }
    }
    close(s);
    Say(print, "\n", 1);
    return answered;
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
