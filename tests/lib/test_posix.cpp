// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

// What the shared object does as a POSIX developer expects, on real loopback TCP: connections as
// descriptors that nothing leaks or closes by mistake, blocking mode and the receive time-out as the
// socket options show them (and a descriptor that is no socket left alone), a receive of zero bytes as
// on Winsock, no SIGPIPE from a reset peer, receives and connects resumed across a timer's signals with
// their time-out kept.
#include "Vantoril.h"
#include "dll_test.h"
#include "timer_signals_posix.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>

#include <atomic>
#include <filesystem>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

// A socket of the test's own, connected to the peer playing `command`, closed at the end.
class Peer {
public:
    explicit Peer(const std::string& command)
        : socket_(dlltest::ConnectToPeer(command))
    {
    }
    ~Peer()
    {
        if (socket_ >= 0) {
            close(socket_);
        }
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    int Handle() const { return socket_; }

private:
    int socket_;
};

int OpenDescriptors()
{
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

// Sends the text to an echoing connection and reads back as many bytes.
std::string RoundTrip(int handle, const std::string& text)
{
    std::string back(text.size(), '\0');
    if (QBL_Send(handle, text.data(), static_cast<int>(text.size())) != 1 ||
        QBL_RecvExpectSizeData(handle, back.data(), static_cast<int>(back.size())) != 1) {
        return "(failed)";
    }
    return back;
}

int ConnectEcho(int port)
{
    const int handle = QBL_Connect("127.0.0.1", port);
    if (handle > 0 && (QBL_SetTimeout(handle, 10000) != 1 || QBL_Send(handle, "ECHO\n", 5) != 1)) {
        QBL_Disconnect(handle);
        return 0;
    }
    return handle;
}

TEST(PosixConnection, FailuresGiveZeroAndLeaveNoDescriptor)
{
    const int before = OpenDescriptors();
    EXPECT_EQ(QBL_Connect("127.0.0.1", dlltest::ClosedPort()), 0);
    EXPECT_EQ(QBL_Connect(nullptr, dlltest::PeerPort()), 0);
    for (int i = 0; i < 20; ++i) {
        const int handle = ConnectEcho(dlltest::PeerPort());
        ASSERT_GT(handle, 0);
        ASSERT_EQ(QBL_Disconnect(handle), 0);
    }
    EXPECT_EQ(OpenDescriptors(), before);
}

TEST(PosixConnection, PortBitsAbove16AreDropped)
{
    for (const int high : {0x10000, 0x7FFF0000, static_cast<int>(0xFFFF0000u)}) {
        const int handle = ConnectEcho(dlltest::PeerPort() | high);
        ASSERT_GT(handle, 0) << std::hex << high;
        EXPECT_EQ(RoundTrip(handle, "low 16 bits"), "low 16 bits");
        EXPECT_EQ(QBL_Disconnect(handle), 0);
    }
}

// With 1,100 descriptors open the probe's socket lies above FD_SETSIZE; the probe waits on it all the
// same (as root a raw socket, else a ping socket or a refused one), and the connection is made.
TEST(PosixConnection, ConnectsWithMoreThanFdSetSizeDescriptorsOpen)
{
    constexpr int kOpen = 1100;
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    rlimit raised = limit;
    raised.rlim_cur = std::min<rlim_t>(limit.rlim_max, kOpen + 64);
    if (raised.rlim_cur < kOpen + 64 || setrlimit(RLIMIT_NOFILE, &raised) != 0) {
        GTEST_SKIP() << "cannot open " << kOpen << " descriptors";
    }
    std::vector<int> fillers;
    for (int open = OpenDescriptors(); open < kOpen; ++open) {
        fillers.push_back(dup(1));
    }
    const int handle = ConnectEcho(dlltest::PeerPort());
    EXPECT_GT(handle, FD_SETSIZE);
    EXPECT_EQ(RoundTrip(handle, "many descriptors"), "many descriptors");
    EXPECT_EQ(QBL_Disconnect(handle), 0);
    for (int d : fillers) {
        close(d);
    }
    setrlimit(RLIMIT_NOFILE, &limit);
}

// 0, -1, a closed handle and a descriptor that is no socket: -1, and nothing else is touched.
TEST(PosixConnection, StrayDisconnectsCloseNothing)
{
    const int closed = ConnectEcho(dlltest::PeerPort());
    const int open = ConnectEcho(dlltest::PeerPort());
    ASSERT_GT(closed, 0);
    ASSERT_GT(open, 0);
    ASSERT_EQ(QBL_Disconnect(closed), 0);
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    for (const int stray : {0, -1, closed, ends[0]}) {
        EXPECT_EQ(QBL_Disconnect(stray), -1) << stray;
    }
    EXPECT_GE(fcntl(ends[0], F_GETFD), 0) << "the pipe was closed";
    EXPECT_GE(fcntl(0, F_GETFD), 0) << "standard input was closed";
    EXPECT_EQ(RoundTrip(open, "untouched"), "untouched");
    EXPECT_EQ(QBL_Disconnect(open), 0);
    close(ends[0]);
    close(ends[1]);
}

TEST(Posix, SetTimeoutClearsNonBlockingModeAndSetsTheReceiveLimit)
{
    Peer peer("SILENT");
    ASSERT_GE(peer.Handle(), 0);
    fcntl(peer.Handle(), F_SETFL, fcntl(peer.Handle(), F_GETFL) | O_NONBLOCK);
    for (const unsigned ms : {1500u, 0u, 250u}) {
        ASSERT_EQ(QBL_SetTimeout(peer.Handle(), ms), 1);
        EXPECT_EQ(fcntl(peer.Handle(), F_GETFL) & O_NONBLOCK, 0);
        timeval limit{};
        socklen_t length = sizeof limit;
        ASSERT_EQ(getsockopt(peer.Handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, &length), 0);
        // The kernel keeps the limit in clock ticks.
        EXPECT_NEAR(limit.tv_sec * 1000 + limit.tv_usec / 1000, static_cast<long>(ms), 10);
    }
}

// Winsock refuses what is no socket, and so the mode of a non-blocking pipe stays as it is.
TEST(Posix, SetTimeoutLeavesWhatIsNoSocketAlone)
{
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0);
    for (const int end : ends) {
        errno = 0;
        EXPECT_EQ(QBL_SetTimeout(end, 1500), 0);
        EXPECT_EQ(errno, ENOTSOCK);
        EXPECT_NE(fcntl(end, F_GETFL) & O_NONBLOCK, 0) << "the pipe was made blocking";
    }
    close(ends[0]);
    close(ends[1]);
}

// A receive of zero bytes waits until data is waiting or the peer has closed (1, size 0, nothing taken),
// else fails at the time-out as any receive does: it never reports a close that did not happen.
struct ZeroByteCase {
    const char* name;
    const char* peer;
    int result;
    int size;
};

std::ostream& operator<<(std::ostream& out, const ZeroByteCase& c) { return out << c.name; }

class ZeroByteReceive : public ::testing::TestWithParam<ZeroByteCase> { };

constexpr unsigned kZeroByteTimeOutMs = 400;

TEST_P(ZeroByteReceive, AsWinsockGivesIt)
{
    Peer peer(GetParam().peer);
    ASSERT_GE(peer.Handle(), 0);
    ASSERT_EQ(QBL_SetTimeout(peer.Handle(), kZeroByteTimeOutMs), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // what the peer sends at once is there
    char buffer[4] = {'u', 'u', 'u', 'u'};
    int size = 0;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(QBL_Recv(peer.Handle(), buffer, &size), GetParam().result);
    EXPECT_EQ(size, GetParam().size);
    if (GetParam().result == 0) {
        EXPECT_EQ(errno, EAGAIN);
    }
    EXPECT_EQ(QBL_RecvExpectSizeData(peer.Handle(), buffer, 0), GetParam().result);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, std::chrono::milliseconds(2 * kZeroByteTimeOutMs + 1000));
    EXPECT_EQ(std::string(buffer, 4), "uuuu");
    // Nothing was taken from the stream.
    if (std::string(GetParam().peer).starts_with("SEND")) {
        int all = sizeof buffer;
        EXPECT_EQ(QBL_Recv(peer.Handle(), buffer, &all), 1);
        EXPECT_EQ(all, 3);
        EXPECT_EQ(static_cast<unsigned char>(buffer[0]), dlltest::PatternByte(0));
    }
}

INSTANTIATE_TEST_SUITE_P(Posix, ZeroByteReceive,
    ::testing::Values(ZeroByteCase{"SilentPeerTimesOut", "SILENT", 0, -1},
        ZeroByteCase{"DataWaiting", "SEND 3 HOLD", 1, 0}, ZeroByteCase{"PeerClosed", "CLOSE", 1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A listener of the test's own that accepts one connection and resets it at once.
int ResetConnection()
{
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(listener);
        return -1;
    }
    const int client = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(client);
        close(listener);
        return -1;
    }
    const int accepted = accept(listener, nullptr, nullptr);
    const linger abortive{1, 0};
    setsockopt(accepted, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    close(accepted);
    close(listener);
    return client;
}

// SIGPIPE keeps its default action here, which would end the process.
TEST(Posix, ResetPeerFailsTheSendAndTheProcessLivesOn)
{
    ASSERT_EQ(signal(SIGPIPE, SIG_DFL), SIG_DFL);
    const int handle = ResetConnection();
    ASSERT_GE(handle, 0);
    const std::string block(64 * 1024, 'r');
    int result = 1;
    for (int i = 0; i < 100 && result == 1; ++i) {
        result = QBL_Send(handle, block.data(), static_cast<int>(block.size()));
    }
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << errno;
    // The first failure reports the reset; the next send meets a closed connection, where the kernel
    // would raise SIGPIPE.
    EXPECT_EQ(QBL_Send(handle, block.data(), static_cast<int>(block.size())), 0);
    EXPECT_EQ(errno, EPIPE);
    close(handle);
}

TEST(Posix, ReceiveIsResumedAcrossSignals)
{
    Peer peer("PIECES 10@400 20@300 CLOSE");
    ASSERT_GE(peer.Handle(), 0);
    ASSERT_EQ(QBL_SetTimeout(peer.Handle(), 0), 1);
    timersignals::TimerSignals timer;
    char buffer[30];
    int size = 10;
    EXPECT_EQ(QBL_Recv(peer.Handle(), buffer, &size), 1);
    EXPECT_EQ(size, 10);
    EXPECT_EQ(QBL_RecvExpectSizeData(peer.Handle(), buffer + 10, 20), 1);
    EXPECT_GT(timersignals::seen.load(), 0);
}

// Signals every 20 ms must not restart the limit for good, nor end it early: the receive ends as a
// time-out no sooner than the limit, and within twice it (counted from the first interruption). Below one
// second and above it, so that both fields of the socket's limit count.
class ReceiveTimeOut : public ::testing::TestWithParam<unsigned> { };

TEST_P(ReceiveTimeOut, HoldsAcrossSignals)
{
    const unsigned ms = GetParam();
    Peer peer("SILENT");
    ASSERT_GE(peer.Handle(), 0);
    ASSERT_EQ(QBL_SetTimeout(peer.Handle(), ms), 1);
    timersignals::TimerSignals timer;
    struct Outcome {
        int result;
        int size;
        int error;
        std::chrono::milliseconds took;
    };
    const Outcome outcome = timersignals::OnTheOnlyThreadThatTakesThem([&peer] {
        char buffer[8];
        int size = sizeof buffer;
        const auto started = std::chrono::steady_clock::now();
        const int result = QBL_Recv(peer.Handle(), buffer, &size);
        const int error = errno;
        return Outcome{result, size, error,
            std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - started)};
    });
    EXPECT_EQ(outcome.result, 0);
    EXPECT_EQ(outcome.size, -1);
    EXPECT_EQ(outcome.error, EAGAIN);
    // The kernel keeps the limit in clock ticks: a few milliseconds of slack below.
    EXPECT_GE(outcome.took.count(), static_cast<long>(ms) - 10);
    EXPECT_LT(outcome.took.count(), 2 * static_cast<long>(ms) + 500);
    EXPECT_GT(timersignals::seen.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Posix, ReceiveTimeOut, ::testing::Values(300u, 1300u));

// A listener whose queue of connections not yet accepted is full drops a SYN; the client sends it again
// a second later. Meanwhile a timer's signals interrupt the connect, which must still come through once
// the listener has room.
TEST(Posix, InterruptedConnectStillConnects)
{
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 0), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    timersignals::TimerSignals timer;
    std::thread makeRoom([listener] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        close(accept(listener, nullptr, nullptr));
    });
    const int port = ntohs(address.sin_port);
    const int handle =
        timersignals::OnTheOnlyThreadThatTakesThem([port] { return QBL_Connect("127.0.0.1", port); });
    makeRoom.join();
    EXPECT_GT(handle, 2);
    EXPECT_GT(timersignals::seen.load(), 0);
    if (handle > 0) {
        const int accepted = accept(listener, nullptr, nullptr);
        EXPECT_GE(accepted, 0);
        close(accepted);
        QBL_Disconnect(handle);
    }
    close(filler);
    close(listener);
}

} // namespace
