// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

// The POSIX socket and clock services on their own, on real descriptors: what each adapts so that the
// logic above reads as over Winsock.
#include "net/net.h"
#include "timer_signals_posix.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

bool IsCloseOnExec(int descriptor) { return (fcntl(descriptor, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(PosixNet, StartupGrants22AndCleanupSucceeds)
{
    for (const WORD asked : {WORD{0x0101}, WORD{0x0202}}) {
        WSADATA data{};
        EXPECT_EQ(net::Startup(asked, &data), 0);
        EXPECT_EQ(LOBYTE(data.wVersion), 2);
        EXPECT_EQ(HIBYTE(data.wVersion), 2);
    }
    EXPECT_EQ(net::Cleanup(), 0);
}

// Descriptor 0 means "no connection" to a caller, and a socket at 1 or 2 would take an application's
// (and the probe's) text once the application has closed its standard output or error.
TEST(PosixNet, SocketIsNeverAStandardDescriptorAndIsCloseOnExec)
{
    int saved[3];
    for (int d = 0; d < 3; ++d) {
        saved[d] = fcntl(d, F_DUPFD_CLOEXEC, 3);
    }
    for (int d = 0; d < 3; ++d) {
        close(d);
    }
    const SOCKET stream = net::OpenSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    const SOCKET datagram = net::OpenSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    bool standardOpen[3];
    for (int d = 0; d < 3; ++d) {
        standardOpen[d] = fcntl(d, F_GETFD) >= 0;
        dup2(saved[d], d);
        close(saved[d]);
    }
    for (const SOCKET socket : {stream, datagram}) {
        EXPECT_GT(socket, 2);
        EXPECT_TRUE(IsCloseOnExec(socket));
        EXPECT_EQ(net::CloseSocket(socket), 0);
    }
    for (int d = 0; d < 3; ++d) {
        EXPECT_FALSE(standardOpen[d]) << "descriptor " << d << " was left open";
    }
}

TEST(PosixNet, CloseSocketLeavesWhatIsNoSocket)
{
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    EXPECT_EQ(net::CloseSocket(ends[0]), SOCKET_ERROR);
    EXPECT_EQ(net::LastError(), WSAENOTSOCK);
    EXPECT_GE(fcntl(ends[0], F_GETFD), 0) << "the pipe was closed";
    close(ends[0]);
    close(ends[1]);
    EXPECT_EQ(net::CloseSocket(ends[0]), SOCKET_ERROR);
    EXPECT_EQ(net::LastError(), WSAENOTSOCK);
}

TEST(PosixNet, ModeAndTimeOutAsWinsockTakesThem)
{
    const SOCKET socket = net::OpenSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_GT(socket, 0);
    fcntl(socket, F_SETFL, fcntl(socket, F_GETFL) | O_NONBLOCK);
    u_long blocking = 0;
    EXPECT_EQ(net::IoctlSocket(socket, FIONBIO, &blocking), 0);
    const uint32_t ms = 2500;
    EXPECT_EQ(
        net::SetSockOpt(socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms), 0);
    EXPECT_EQ(fcntl(socket, F_GETFL) & O_NONBLOCK, 0);
    timeval limit{};
    socklen_t length = sizeof limit;
    ASSERT_EQ(getsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, &length), 0);
    EXPECT_EQ(limit.tv_sec, 2);
    EXPECT_NEAR(limit.tv_usec, 500000, 10000);

    // Non-blocking asked for, and a time-out on another socket does not carry the mode over.
    u_long nonBlocking = 1;
    EXPECT_EQ(net::IoctlSocket(socket, FIONBIO, &nonBlocking), 0);
    EXPECT_EQ(
        net::SetSockOpt(socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms), 0);
    EXPECT_NE(fcntl(socket, F_GETFL) & O_NONBLOCK, 0);
    const SOCKET other = net::OpenSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    EXPECT_EQ(net::IoctlSocket(other, FIONBIO, &blocking), 0);
    EXPECT_EQ(
        net::SetSockOpt(socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms), 0);
    EXPECT_NE(fcntl(socket, F_GETFL) & O_NONBLOCK, 0);
    net::CloseSocket(other);
    net::CloseSocket(socket);
}

// Winsock's ioctlsocket refuses what is no socket; here setsockopt refuses it before the mode changes.
TEST(PosixNet, ModeOfWhatIsNoSocketStaysAsItIs)
{
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0);
    u_long blocking = 0;
    net::IoctlSocket(ends[0], FIONBIO, &blocking);
    const uint32_t ms = 1500;
    EXPECT_EQ(
        net::SetSockOpt(ends[0], SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms),
        SOCKET_ERROR);
    EXPECT_EQ(net::LastError(), ENOTSOCK);
    EXPECT_NE(fcntl(ends[0], F_GETFL) & O_NONBLOCK, 0) << "the pipe was made blocking";
    close(ends[0]);
    close(ends[1]);
}

// Each thread's resolution and dotted text are its own.
TEST(PosixNet, ResolutionAndAddressTextPerThread)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 500;
    bool mixed[kThreads] = {};
    std::thread threads[kThreads];
    for (int t = 0; t < kThreads; ++t) {
        threads[t] = std::thread([t, &mixed] {
            const std::string dotted = "127.0.0." + std::to_string(t + 1);
            for (int i = 0; i < kRounds; ++i) {
                const hostent* entry = net::GetHostByName(dotted.c_str());
                if (entry == nullptr) {
                    mixed[t] = true;
                    return;
                }
                in_addr address;
                std::memcpy(&address, entry->h_addr_list[0], sizeof address);
                const char* text = net::InetNtoa(address);
                std::this_thread::yield();
                if (dotted != text || entry->h_addr_list[1] != nullptr) {
                    mixed[t] = true;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (bool wrong : mixed) {
        EXPECT_FALSE(wrong);
    }
}

// The dotted text as inet_ntop writes it, for every width of each part.
TEST(PosixNet, AddressTextAsInetNtop)
{
    for (const char* dotted : {"0.0.0.0", "127.0.0.1", "9.10.99.100", "255.255.255.255", "1.200.30.4"}) {
        in_addr address{};
        ASSERT_EQ(inet_pton(AF_INET, dotted, &address), 1);
        EXPECT_STREQ(net::InetNtoa(address), dotted);
    }
}

// The probe waits on its socket with poll, which takes a descriptor of any number: a probe socket above
// FD_SETSIZE opens and its wait works (refused only where there is no privilege for ICMP sockets).
TEST(PosixNet, ProbeSocketAboveFdSetSizeOpensAndWaits)
{
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    rlimit raised = limit;
    raised.rlim_cur = std::min<rlim_t>(limit.rlim_max, FD_SETSIZE + 64);
    if (raised.rlim_cur <= FD_SETSIZE || setrlimit(RLIMIT_NOFILE, &raised) != 0) {
        GTEST_SKIP() << "cannot open descriptors beyond " << FD_SETSIZE;
    }
    std::vector<int> fillers;
    for (int d = dup(1); d >= 0 && d < FD_SETSIZE; d = dup(1)) {
        fillers.push_back(d);
    }
    const SOCKET probe = net::OpenSocket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    const int error = net::LastError();
    const int waited = probe != INVALID_SOCKET ? net::WaitReadable(probe, 50) : SOCKET_ERROR;
    const int closed = probe != INVALID_SOCKET ? net::CloseSocket(probe) : 0;
    for (int d : fillers) {
        close(d);
    }
    close(FD_SETSIZE); // the last dup, above the range
    setrlimit(RLIMIT_NOFILE, &limit);
    if (probe == INVALID_SOCKET) {
        EXPECT_EQ(error, WSAEACCES);
        GTEST_SKIP() << "no ICMP socket without privilege here";
    }
    EXPECT_GT(probe, FD_SETSIZE);
    EXPECT_GE(waited, 0);
    EXPECT_EQ(closed, 0);
}

// Signals every 10 ms interrupt the wait again and again; it still ends when its limit has passed.
TEST(PosixNet, WaitKeepsItsLimitAcrossSignals)
{
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, ends), 0);
    int ready = -1;
    DWORD waited = 0;
    {
        const timersignals::TimerSignals timer(10000);
        const DWORD started = net::TickCount();
        ready = net::WaitReadable(ends[0], 300);
        waited = net::TickCount() - started;
    }
    EXPECT_EQ(ready, 0);
    EXPECT_GE(waited, 290u);
    EXPECT_GT(timersignals::seen.load(), 0);
    close(ends[0]);
    close(ends[1]);
}

TEST(PosixNet, WaitFindsTheReadySocketAndFailsOnAClosedOne)
{
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, ends), 0);
    ASSERT_EQ(write(ends[1], "x", 1), 1);
    EXPECT_EQ(net::WaitReadable(ends[0], 5000), 1);
    close(ends[0]);
    close(ends[1]);
    EXPECT_EQ(net::WaitReadable(ends[0], 5000), SOCKET_ERROR);
    EXPECT_EQ(net::LastError(), EBADF);
}

} // namespace
