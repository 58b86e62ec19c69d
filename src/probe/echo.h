// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

#pragma once

#include "net/net.h"

// The one ICMP echo request the library sends, rebuilt in place before every send, and the one rule by
// which a received datagram counts as the reply to it.
constexpr int kEchoRequestSize = 48;
constexpr int kReplyBufferSize = 324;
// A probe sends one request per attempt.
constexpr int kAttemptsAtMost = 3;

extern unsigned char EchoRequest[kEchoRequestSize];
// The requests built so far: the n-th request carries n in its identifier and sequence words.
extern unsigned EchoIdentifierCounter;
extern unsigned EchoSequenceCounter;

// The requests of one probe as they went out, kept on its stack. Every process counts its requests from
// 1, so only the whole request, send tick included, tells this probe's apart from another's.
struct SentRequests {
    in_addr host; // where they went
    int count;
    unsigned char bytes[kAttemptsAtMost][kEchoRequestSize];
};

struct EchoReply {
    bool received; // false after a failed receive (its line printed): nothing was read
    bool counts;   // a whole echo from the host of one of the probe's requests
    unsigned char ttl;
    DWORD echoedTick; // the send tick count that came back, that of the request it echoes
};

// Builds the next request (the counters advance even when the send fails) into `sent`, where the probe
// keeps it as it went out, and sends it from there.
void SendEchoRequest(SOCKET socket, const sockaddr_in* destination, SentRequests& sent);

// Reads one datagram. After a failed receive nothing is read (received == false) and the failure's line
// is printed; a datagram longer than the buffer (WSAEMSGSIZE) is no failure but a datagram that does
// not count. A datagram counts only when it is an echo reply (type 0, code 0) from the host whose ICMP
// message, behind an IPv4 header of any valid length, is exactly the request's 48 bytes with a right
// checksum and equals one of the sent requests from its identifier on (RFC 792: the host returns the
// data unchanged). Then TTL is byte 8 and the echoed tick that of the request; otherwise both are 0.
EchoReply ReceiveEchoReply(SOCKET socket, sockaddr_in* source, const SentRequests& sent);

// The Internet checksum (RFC 1071) of a buffer, as stored back in memory; an odd last byte is summed as
// a word with a zero byte after it. A message whose checksum is right sums to 0 including its own field.
unsigned short InternetChecksum(const unsigned char* data, int length);
