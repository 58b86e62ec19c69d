// What the shared object does as a POSIX developer expects, on real loopback TCP: connections as
// descriptors that nothing leaks or closes by mistake, blocking mode and the receive time-out as the
// socket options show them, no SIGPIPE from a reset peer, receives resumed across a timer's signals
// with their time-out kept.
#include "Vantoril.h"
#include "dll_test.h"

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
    close(handle);
}

std::atomic<int> signalsSeen{0};

void CountSignal(int) { ++signalsSeen; }

// SIGALRM every 20 ms, without SA_RESTART, for the life of the object.
class TimerSignals {
public:
    TimerSignals()
    {
        struct sigaction count { };
        count.sa_handler = CountSignal;
        sigaction(SIGALRM, &count, &previous_);
        const itimerval every20ms{{0, 20000}, {0, 20000}};
        setitimer(ITIMER_REAL, &every20ms, nullptr);
    }
    ~TimerSignals()
    {
        const itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &previous_, nullptr);
    }
    TimerSignals(const TimerSignals&) = delete;
    TimerSignals& operator=(const TimerSignals&) = delete;

private:
    struct sigaction previous_ { };
};

TEST(Posix, ReceiveIsResumedAcrossSignals)
{
    Peer peer("PIECES 10@400 20@300 CLOSE");
    ASSERT_GE(peer.Handle(), 0);
    ASSERT_EQ(QBL_SetTimeout(peer.Handle(), 0), 1);
    TimerSignals timer;
    signalsSeen = 0;
    char buffer[30];
    int size = 10;
    EXPECT_EQ(QBL_Recv(peer.Handle(), buffer, &size), 1);
    EXPECT_EQ(size, 10);
    EXPECT_EQ(QBL_RecvExpectSizeData(peer.Handle(), buffer + 10, 20), 1);
    EXPECT_GT(signalsSeen.load(), 0);
}

// Signals every 20 ms must not restart a 300 ms limit for good: the receive still ends, as a time-out.
TEST(Posix, ReceiveTimeOutHoldsAcrossSignals)
{
    Peer peer("SILENT");
    ASSERT_GE(peer.Handle(), 0);
    ASSERT_EQ(QBL_SetTimeout(peer.Handle(), 300), 1);
    TimerSignals timer;
    signalsSeen = 0;
    // Only the receiving thread takes the timer's signals.
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
    auto received = std::async(std::launch::async, [&peer, alarm] {
        pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr);
        char buffer[8];
        int size = sizeof buffer;
        const int result = QBL_Recv(peer.Handle(), buffer, &size);
        return std::make_pair(result, size);
    });
    const auto status = received.wait_for(std::chrono::seconds(20));
    pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr);
    ASSERT_EQ(status, std::future_status::ready);
    EXPECT_EQ(received.get(), std::make_pair(0, -1));
    EXPECT_GT(signalsSeen.load(), 0);
}

} // namespace
