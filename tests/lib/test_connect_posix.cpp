// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

// Connections of the shared object where POSIX may put them wrong: an application that closed only its
// standard output (0 left open, as a daemon may) never finds a connection at 1 or 2, and a connect that a
// signal interrupted reports the refusal that follows it.
#include "Vantoril.h"
#include "dll_test.h"
#include "timer_signals_posix.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <utility>

namespace {

// What the child reports by its exit status.
enum ChildEnd { kConnectedAbove2 = 0, kNotConnected = 10, kOnAStandardDescriptor = 11, kOneNotClosed = 12 };

int ConnectWithOnlyStandardOutputClosed()
{
    close(1);
    const int handle = QBL_Connect("127.0.0.1", dlltest::PeerPort());
    if (handle == 0) {
        return kNotConnected;
    }
    if (handle <= 2) {
        return kOnAStandardDescriptor;
    }
    // Nothing of the library's (the probe's socket included) stayed at 1.
    const bool oneClosed = fcntl(1, F_GETFD) == -1 && errno == EBADF;
    QBL_Disconnect(handle);
    return oneClosed ? kConnectedAbove2 : kOneNotClosed;
}

TEST(PosixConnection, NeverOnStandardOutputWhenOnlyItIsClosed)
{
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        _exit(ConnectWithOnlyStandardOutputClosed());
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), kConnectedAbove2);
}

// A listener whose queue of connections not yet accepted is full drops the SYN; the client sends it again
// a second later, when nothing listens any more and the answer is a reset. Meanwhile a timer's signals
// interrupt the connect: its end is the refusal.
TEST(PosixConnection, InterruptedConnectReportsTheRefusalThatFollows)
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
    std::thread stopListening([listener] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        close(listener);
    });
    const int port = ntohs(address.sin_port);
    const auto [handle, error] = timersignals::OnTheOnlyThreadThatTakesThem([port] {
        const int connected = QBL_Connect("127.0.0.1", port);
        return std::pair<int, int>(connected, errno);
    });
    stopListening.join();
    EXPECT_EQ(handle, 0);
    EXPECT_EQ(error, ECONNREFUSED);
    EXPECT_GT(timersignals::seen.load(), 0);
    if (handle > 0) {
        QBL_Disconnect(handle);
    }
    close(filler);
}

} // namespace
