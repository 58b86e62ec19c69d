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
    bool echoReply; // an echo reply (type 0, code 0) that holds every field below
    unsigned char ttl;
    EchoStamp stamp;
    DWORD echoedTick; // the send tick count that the host copied back
};

// Builds the next request (the counters advance even when the send fails), sends it and yields the
// words it carried.
EchoStamp SendEchoRequest(SOCKET socket, const sockaddr_in* destination);

// Reads one datagram. After a failed receive nothing is read (received == false). A datagram cut to
// the buffer (WSAEMSGSIZE) has written all of it and is read as any other. Only an echo reply whose
// lengths hold every field is read: TTL from byte 8, the rest from the ICMP message behind the IPv4
// header; otherwise echoReply is false and the fields are 0.
EchoReply ReceiveEchoReply(SOCKET socket, sockaddr_in* source);

// The Internet checksum (RFC 1071) of a buffer of whole 16-bit words, as stored back in memory.
unsigned short InternetChecksum(const unsigned char* data, int length);
