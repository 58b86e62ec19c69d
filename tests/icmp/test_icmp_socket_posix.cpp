// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

// The POSIX service's ICMP socket on its own: which failures of socket() the probe takes for a refused
// raw socket (with socket() wrapped at link time to play a kernel's answers), how long a refused ping
// socket is remembered (with the clock wrapped to move on at the test's word), and a real reply read
// through a ping socket behind the IPv4 header that the service puts in front of it. The latter runs
// only where the runner has made the ping socket available (VANTORIL_PING_SOCKET=1: an unprivileged
// user in a namespace whose ping_group_range admits it).
#include "net/net.h"

#include <gtest/gtest.h>

#include <linux/icmp.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>
#include <vector>

extern "C" int __real_socket(int family, int type, int protocol);
extern "C" int __real_clock_gettime(clockid_t clock, timespec* now);

namespace {

// What the wrapped socket() answers for ICMP sockets: 0 passes the call on to the system.
int rawError = 0;
int datagramError = 0;
// The ICMP sockets asked for, in order: "ping" and "raw".
std::vector<std::string> asked;

// How far the wrapped clock runs ahead of the system's.
long long clockAheadMs = 0;

// The service remembers a refused ping socket for two seconds.
constexpr long long kPingRefusalKeptMs = 2000;

// Each case starts as a process's first probe does, with no refusal remembered.
void ForgetPingRefusal() { clockAheadMs += kPingRefusalKeptMs; }

} // namespace

extern "C" int __wrap_clock_gettime(clockid_t clock, timespec* now)
{
    const int result = __real_clock_gettime(clock, now);
    const long long nanoseconds = now->tv_nsec + clockAheadMs % 1000 * 1000000;
    now->tv_sec += static_cast<time_t>(clockAheadMs / 1000 + nanoseconds / 1000000000);
    now->tv_nsec = static_cast<long>(nanoseconds % 1000000000);
    return result;
}

extern "C" int __wrap_socket(int family, int type, int protocol)
{
    const int kind = type & ~(SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (protocol == IPPROTO_ICMP) {
        asked.push_back(kind == SOCK_RAW ? "raw" : kind == SOCK_DGRAM ? "ping" : "other");
    }
    const int error = protocol != IPPROTO_ICMP ? 0
        : kind == SOCK_RAW                     ? rawError
        : kind == SOCK_DGRAM                   ? datagramError
                                               : 0;
    if (error != 0) {
        errno = error;
        return -1;
    }
    return __real_socket(family, type, protocol);
}

namespace {

struct Refusal {
    const char* name;
    int datagram;
    int raw;
    int reported; // what the probe reads from LastError
    std::vector<std::string> asked;
};

// The ping socket is asked for first, whoever the caller is; the raw one only when the kernel refuses it.
const Refusal kRefusals[] = {
    {"KernelWithoutPingSockets", EPROTONOSUPPORT, EPERM, WSAEACCES, {"ping", "raw"}},
    {"PingSocketsOfAnUnknownType", ESOCKTNOSUPPORT, EPERM, WSAEACCES, {"ping", "raw"}},
    {"BothRefused", EACCES, EPERM, WSAEACCES, {"ping", "raw"}},
    {"PingNotAdmittedRawRefusedAsEacces", EPERM, EACCES, WSAEACCES, {"ping", "raw"}},
    {"NoDescriptorLeftForThePingSocket", EMFILE, 0, EMFILE, {"ping"}},
    {"NoDescriptorLeftForTheRawSocket", EACCES, EMFILE, EMFILE, {"ping", "raw"}},
};

TEST(IcmpSocket, RefusalsAreReportedAsARefusedRawSocket)
{
    for (const Refusal& refusal : kRefusals) {
        SCOPED_TRACE(refusal.name);
        ForgetPingRefusal();
        rawError = refusal.raw;
        datagramError = refusal.datagram;
        asked.clear();
        const SOCKET socket = net::OpenSocket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
        const int error = net::LastError();
        rawError = 0;
        datagramError = 0;
        EXPECT_EQ(socket, INVALID_SOCKET);
        EXPECT_EQ(error, refusal.reported);
        EXPECT_EQ(asked, refusal.asked);
        if (socket != INVALID_SOCKET) {
            net::CloseSocket(socket);
        }
    }
}

// A refused ping socket is not asked for again for two seconds (each probe would pay a failed system
// call for it), and is asked for again after them, so that a change of ping_group_range takes effect.
// A failure that is no refusal is not remembered.
TEST(IcmpSocket, RefusedPingIsRememberedForTwoSeconds)
{
    struct Step {
        long long afterMs; // since the step before
        int datagram;      // the kernel's answer to a ping socket
        std::vector<std::string> asked;
    };
    const Step steps[] = {
        {0, EACCES, {"ping", "raw"}},
        {0, 0, {"raw"}},
        {kPingRefusalKeptMs - 5, 0, {"raw"}},
        {5, EPERM, {"ping", "raw"}},
        {kPingRefusalKeptMs, EMFILE, {"ping"}},
        {0, EACCES, {"ping", "raw"}},
    };
    ForgetPingRefusal();
    rawError = EPERM;
    int number = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(++number);
        clockAheadMs += step.afterMs;
        datagramError = step.datagram;
        asked.clear();
        const SOCKET socket = net::OpenSocket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
        EXPECT_EQ(socket, INVALID_SOCKET);
        EXPECT_EQ(asked, step.asked);
    }
    rawError = 0;
    datagramError = 0;
}

// Whether the system reads an ICMP_FILTER back (qemu-user sets it but does not read it), tried on a raw
// socket of the test's own.
bool IcmpFilterReadsBack()
{
    const int raw = __real_socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    icmp_filter filter{0};
    socklen_t length = sizeof filter;
    const bool reads = raw >= 0 && setsockopt(raw, SOL_RAW, ICMP_FILTER, &filter, sizeof filter) == 0 &&
        getsockopt(raw, SOL_RAW, ICMP_FILTER, &filter, &length) == 0;
    if (raw >= 0) {
        close(raw);
    }
    return reads;
}

// Where the kernel refuses the ping socket, the raw one lets only echo replies through and has room
// for a burst (the caller here is root: a raw socket is allowed).
TEST(IcmpSocket, RawFallbackFiltersToEchoRepliesWithALargerBuffer)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "a raw socket needs root";
    }
    ForgetPingRefusal();
    datagramError = EACCES;
    asked.clear();
    const SOCKET socket = net::OpenSocket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    datagramError = 0;
    ASSERT_NE(socket, INVALID_SOCKET) << "error " << net::LastError();
    EXPECT_EQ(asked, (std::vector<std::string>{"ping", "raw"}));
    int type = 0;
    socklen_t length = sizeof type;
    EXPECT_EQ(getsockopt(socket, SOL_SOCKET, SO_TYPE, &type, &length), 0);
    EXPECT_EQ(type, SOCK_RAW);
    if (IcmpFilterReadsBack()) {
        icmp_filter filter{};
        length = sizeof filter;
        EXPECT_EQ(getsockopt(socket, SOL_RAW, ICMP_FILTER, &filter, &length), 0);
        EXPECT_EQ(filter.data, ~1u) << "every type but 0 (echo reply) filtered out";
    }
    int room = 0;
    length = sizeof room;
    EXPECT_EQ(getsockopt(socket, SOL_SOCKET, SO_RCVBUF, &room, &length), 0);
    EXPECT_GE(room, 1 << 20);
    EXPECT_EQ(net::CloseSocket(socket), 0);
}

// An echo request with the given identifier and sequence words (as the probe stores them, least
// significant byte first) and a tick.
void BuildRequest(unsigned char (&request)[48], unsigned identifier, unsigned sequence, DWORD tick)
{
    std::memset(request, 0, sizeof request);
    request[0] = 8;
    const unsigned char words[] = {static_cast<unsigned char>(identifier),
        static_cast<unsigned char>(identifier >> 8), static_cast<unsigned char>(sequence),
        static_cast<unsigned char>(sequence >> 8)};
    std::memcpy(request + 4, words, 4);
    std::memcpy(request + 12, &tick, 4);
    for (int i = 0; i < 32; ++i) {
        request[16 + i] = static_cast<unsigned char>(0x20 + i);
    }
    request[2] = request[3] = 0;
}

// The one's-complement sum of a message's network-order words, folded until it fits in 16 bits.
unsigned SumOf(const unsigned char* message, int length)
{
    unsigned long sum = 0;
    for (int i = 0; i + 1 < length; i += 2) {
        sum += message[i] << 8 | message[i + 1];
    }
    while (sum >> 16) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<unsigned>(sum);
}

void StoreChecksum(unsigned char* message)
{
    message[2] = message[3] = 0;
    const unsigned checksum = ~SumOf(message, 48) & 0xFFFF;
    message[2] = static_cast<unsigned char>(checksum >> 8);
    message[3] = static_cast<unsigned char>(checksum);
}

bool ChecksumVerifies(const unsigned char* message, int length) { return SumOf(message, length) == 0xFFFF; }

bool PingSocketsEnabled()
{
    const char* enabled = std::getenv("VANTORIL_PING_SOCKET");
    return enabled != nullptr && std::strcmp(enabled, "1") == 0;
}

// Sends the request to 127.0.0.1 and reads the one reply through the service.
int SendAndReceive(
    SOCKET socket, const unsigned char (&request)[48], unsigned char (&buffer)[324], sockaddr_in& from)
{
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(net::SendTo(socket, reinterpret_cast<const char*>(request), sizeof request, 0,
                  reinterpret_cast<const sockaddr*>(&loopback), sizeof loopback),
        48);
    EXPECT_GT(net::WaitReadable(socket, 5000), 0);
    std::memset(buffer, 0xEE, sizeof buffer);
    from = sockaddr_in{};
    int fromLength = sizeof from;
    const int received = net::RecvFrom(socket, reinterpret_cast<char*>(buffer), sizeof buffer, 0,
        reinterpret_cast<sockaddr*>(&from), &fromLength);
    EXPECT_EQ(fromLength, static_cast<int>(sizeof from));
    return received;
}

// The echo reply with the request's own identifier back in place of the kernel's, and a checksum that
// still verifies.
void ExpectWholeEcho(const unsigned char* icmp, const unsigned char (&request)[48])
{
    EXPECT_EQ(icmp[0], 0);
    EXPECT_EQ(icmp[1], 0);
    EXPECT_EQ(std::memcmp(icmp + 4, request + 4, 4), 0) << "identifier and sequence";
    EXPECT_EQ(std::memcmp(icmp + 8, request + 8, 40), 0) << "zero field, tick and pattern";
    EXPECT_TRUE(ChecksumVerifies(icmp, 48));
}

TEST(IcmpSocket, PingSocketReplyBehindASynthesisedHeader)
{
    if (!PingSocketsEnabled()) {
        GTEST_SKIP() << "needs an unprivileged user admitted to ping sockets (the icmp unprivileged suite)";
    }
    ForgetPingRefusal();
    const SOCKET socket = net::OpenSocket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    ASSERT_NE(socket, INVALID_SOCKET) << "error " << net::LastError();
    int type = 0;
    socklen_t typeLength = sizeof type;
    ASSERT_EQ(getsockopt(socket, SOL_SOCKET, SO_TYPE, &type, &typeLength), 0);
    ASSERT_EQ(type, SOCK_DGRAM) << "not a ping socket: the test runs without privilege";

    unsigned char request[48];
    BuildRequest(request, 0x0102, 0x0304, 0x89abcdef);
    StoreChecksum(request);
    unsigned char buffer[324];
    sockaddr_in from{};
    const int received = SendAndReceive(socket, request, buffer, from);

    // The count includes the 20 header bytes; the total length is in network order.
    ASSERT_EQ(received, 20 + 48);
    EXPECT_EQ(buffer[0], 0x45);
    EXPECT_EQ(buffer[1], 0);
    EXPECT_EQ(buffer[2], 0);
    EXPECT_EQ(buffer[3], 68);
    EXPECT_EQ(buffer[8], 64); // the loopback reply's time to live
    EXPECT_EQ(buffer[9], IPPROTO_ICMP);
    const unsigned char localhost[] = {127, 0, 0, 1};
    EXPECT_EQ(std::memcmp(buffer + 12, localhost, 4), 0) << "source";
    EXPECT_EQ(std::memcmp(buffer + 16, localhost, 4), 0) << "destination";
    EXPECT_EQ(from.sin_family, AF_INET);
    EXPECT_EQ(std::memcmp(&from.sin_addr, localhost, 4), 0);
    ExpectWholeEcho(buffer + 20, request);

    // The rewrite's sum (RFC 1624, eqn. 3: ~HC + ~m + m') can reach 0x1FFFF, whose carry must be folded
    // twice. The kernel's identifier is the socket's port; the reply carries it, so its checksum is known
    // before the request is chosen: a tick and then an identifier of ours that make the sum 0x1FFFF.
    sockaddr_in bound{};
    socklen_t boundLength = sizeof bound;
    ASSERT_EQ(getsockname(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&bound), &boundLength), 0);
    const unsigned kernels = ntohs(bound.sin_port);
    unsigned ours = 0;
    bool found = false;
    for (DWORD tick = 1; tick < 100000 && !found; ++tick) {
        unsigned char reply[48];
        BuildRequest(reply, 0, 0x0506, tick);
        reply[0] = 0;
        reply[4] = static_cast<unsigned char>(kernels >> 8); // the kernel's, in network order
        reply[5] = static_cast<unsigned char>(kernels);
        StoreChecksum(reply);
        const unsigned replyChecksum = reply[2] << 8 | reply[3];
        const unsigned partial = (~replyChecksum & 0xFFFF) + (~kernels & 0xFFFF);
        if (partial >= 0x10000 && partial <= 0x1FFFF) {
            ours = 0x1FFFF - partial; // a network-order word
            BuildRequest(request, (ours >> 8) | (ours & 0xFF) << 8, 0x0506, tick);
            found = true;
        }
    }
    ASSERT_TRUE(found);
    StoreChecksum(request);
    ASSERT_EQ(SendAndReceive(socket, request, buffer, from), 20 + 48);
    ExpectWholeEcho(buffer + 20, request);
    EXPECT_EQ(net::CloseSocket(socket), 0);
}

} // namespace
