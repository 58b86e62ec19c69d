#pragma once

#include "net/net.h"

// The one ICMP echo request the library sends, rebuilt in place before every send, and the reading of
// a received datagram at its fixed offsets.
constexpr int kEchoRequestSize = 48;
constexpr int kReplyBufferSize = 324;

extern unsigned char EchoRequest[kEchoRequestSize];
extern unsigned EchoIdentifierCounter;
extern unsigned EchoSequenceCounter;

struct EchoReply {
    bool read; // the datagram was long enough to hold the fields below
    unsigned char ttl;
    DWORD echoedTick; // the send tick count that the host copied back
};

// Builds the next request (the counters advance even when the send fails) and sends it.
void SendEchoRequest(SOCKET socket, const sockaddr_in* destination);

// Reads one datagram. A failed or short receive yields read == false with ttl and echoedTick 0:
// nothing is taken from bytes that the receive did not write. A datagram cut to the buffer
// (WSAEMSGSIZE) has written all of it and is read as any other.
EchoReply ReceiveEchoReply(SOCKET socket, sockaddr_in* source);

// The Internet checksum (RFC 1071) of a buffer of whole 16-bit words, as stored back in memory.
unsigned short InternetChecksum(const unsigned char* data, int length);
