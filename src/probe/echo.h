// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

#pragma once

#include "net/net.h"

// The one ICMP echo request the library sends, rebuilt in place before every send, and the reading of
// a received datagram where its ICMP message begins.
constexpr int kEchoRequestSize = 48;
constexpr int kReplyBufferSize = 324;

extern unsigned char EchoRequest[kEchoRequestSize];
// The requests built so far: the n-th request carries n in its identifier and sequence words.
extern unsigned EchoIdentifierCounter;
extern unsigned EchoSequenceCounter;

// The identifier and sequence words of a request, as its bytes 4-7 hold them.
struct EchoStamp {
    WORD identifier;
    WORD sequence;
};

struct EchoReply {
    bool received;  // the receive wrote a datagram; false after a failed receive
    bool cut;       // longer than the buffer (WSAEMSGSIZE): what was read is its first bytes
    bool echoReply; // an echo reply (type 0, code 0) that holds every field below, its checksum right
    unsigned char ttl;
    EchoStamp stamp;
    DWORD echoedTick; // the send tick count that the host copied back
};

// Builds the next request (the counters advance even when the send fails), sends it and yields the
// words it carried.
EchoStamp SendEchoRequest(SOCKET socket, const sockaddr_in* destination);

// Reads one datagram. After a failed receive nothing is read (received == false) and the failure's line
// is printed. A datagram cut to the buffer (WSAEMSGSIZE) has written all of it and is read as any other,
// without a line: its line belongs to it only if it is taken as the reply. Only an echo reply whose
// lengths hold every field and whose ICMP checksum over the whole message is right is read: TTL from
// byte 8, the rest from the ICMP message behind the IPv4 header; otherwise echoReply is false and the
// fields are 0. A cut datagram's checksum cannot be checked over the bytes that did not arrive, so it is
// judged by the rest: the fields read lie in the bytes that did, and the probe's own 48-byte request
// comes back longer than the buffer only when the host padded its reply.
EchoReply ReceiveEchoReply(SOCKET socket, sockaddr_in* source);

// The line of a failed receive.
constexpr const char* kReceiveError = "recvfrom() error:%d\n";

// The Internet checksum (RFC 1071) of a buffer, as stored back in memory; an odd last byte is summed as
// a word with a zero byte after it. A message whose checksum is right sums to 0 including its own field.
unsigned short InternetChecksum(const unsigned char* data, int length);
