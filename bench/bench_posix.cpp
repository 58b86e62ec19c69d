// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

// libVantoril.so against raw BSD sockets, measured in one run on the same loopback connections, with
// the rows of the Windows bench: each row runs pairs of steps, one raw and one through the library,
// alternating which goes first, so that drift of the machine cancels out; a row reports the medians of
// both, the median of the rounds' ratios and the library's extra nanoseconds per call, and its
// raw-against-raw control. The per-call rows also show a one-level wrapper of the bench's own against
// raw. The table goes to stderr, because every QBL_Connect lets the probe print its lines on stdout.
#include "Vantoril.h"
#include "handwritten.h"
#include "measure.h"
#include "wrapper.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace bench {

double Seconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
}

std::string LastErrorText() { return "errno " + std::to_string(errno); }

} // namespace bench

namespace {

using namespace bench;

// ---- raw loops, the same algorithm as the library's ----

bool RawSendAll(int s, const char* data, int length)
{
    while (length > 0) {
        const ssize_t sent = send(s, data, length, MSG_NOSIGNAL);
        if (sent <= 0) {
            return false;
        }
        data += sent;
        length -= static_cast<int>(sent);
    }
    return true;
}

bool RawRecvAll(int s, char* buffer, int length)
{
    while (length > 0) {
        const ssize_t received = recv(s, buffer, length, 0);
        if (received <= 0) {
            return false;
        }
        buffer += received;
        length -= static_cast<int>(received);
    }
    return true;
}

// ---- loopback endpoints ----

int Listen(int* port, int backlog = 64)
{
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    Check(listener >= 0, "socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    Check(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "bind");
    Check(listen(listener, backlog) == 0, "listen");
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    *port = ntohs(address.sin_port);
    return listener;
}

void SetReceiveBound(int s)
{
    const timeval bound{kReceiveBoundMs / 1000, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
}

// ---- bulk: an echo thread reads one whole message, then sends it back ----

void BenchBulk(int messageSize, const char* label)
{
    int port;
    const int listener = Listen(&port);
    std::thread peer([listener, messageSize] {
        const int s = accept(listener, nullptr, nullptr);
        std::vector<char> message(messageSize);
        while (RawRecvAll(s, message.data(), messageSize) && RawSendAll(s, message.data(), messageSize)) { }
        close(s);
    });
    try {
        const int handle = ConnectThroughLibrary(port);
        PrintEchoRows(handle, messageSize, label, [handle](const char* out, char* in, int size) {
            return RawSendAll(handle, out, size) && RawRecvAll(handle, in, size);
        });
        QBL_Disconnect(handle);
    } catch (const Failure& failure) {
        PrintNotMeasured(std::string("echo ") + label, failure);
    }
    shutdown(listener, SHUT_RDWR); // wakes the peer if no connection came
    peer.join();
    close(listener);
}

// ---- per call: small messages on a connection whose far end the main thread holds ----

void SetBlockingWithBound(int s)
{
    int blocking = 0;
    ioctl(s, FIONBIO, &blocking);
    const timeval bound{kReceiveBoundMs / 1000, kReceiveBoundMs % 1000 * 1000};
    Check(setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) == 0, "setsockopt");
}

// The raw calls of each row: the system calls that the library's functions make.
struct RawCalls {
    int s;
    void Send(char* message) const
    {
        Check(send(s, message, kSmallMessage, MSG_NOSIGNAL) == kSmallMessage, "send");
    }
    void Recv(char* message) const { Check(recv(s, message, kSmallMessage, 0) == kSmallMessage, "recv"); }
    void RecvExact(char* message) const { Check(RawRecvAll(s, message, kSmallMessage), "recv"); }
    void SetTimeout() const { SetBlockingWithBound(s); }
};

// The same calls through the bench's wrapper shared object, one exported function each.
struct WrapperCalls {
    static constexpr bool kPresent = true;
    int s;
    void Send(char* message) const { Check(BenchWrapSend(s, message, kSmallMessage) == 1, "BenchWrapSend"); }
    void Recv(char* message) const
    {
        Check(BenchWrapRecv(s, message, kSmallMessage) == kSmallMessage, "BenchWrapRecv");
    }
    void RecvExact(char* message) const
    {
        Check(BenchWrapRecvExact(s, message, kSmallMessage) == 1, "BenchWrapRecvExact");
    }
    void SetTimeout() const { Check(BenchWrapSetTimeout(s, kReceiveBoundMs) == 1, "BenchWrapSetTimeout"); }
};

void BenchCalls()
{
    int port;
    const int listener = Listen(&port);
    int handle = 0;
    try {
        handle = ConnectThroughLibrary(port);
        const int peer = accept(listener, nullptr, nullptr);
        Check(peer >= 0, "accept");
        SetReceiveBound(peer);
        const int noDelay = 1;
        setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);

        static char sink[2 * kCallsPerBatch * kSmallMessage];
        constexpr int pairBytes = 2 * kCallsPerBatch * kSmallMessage;
        PrintCallRows(
            handle, RawCalls{handle}, [peer] { Check(RawRecvAll(peer, sink, pairBytes), "drain"); },
            [peer] { Check(RawSendAll(peer, sink, pairBytes), "fill"); }, WrapperCalls{handle});
        close(peer);
    } catch (const Failure& failure) {
        PrintNotMeasured("per-call rows", failure);
    }
    if (handle != 0) {
        QBL_Disconnect(handle);
    }
    close(listener);
}

// ---- connect and disconnect: the difference is the probe ----

// Listening ports that the connect rows take in turn, the raw side and the library's alike. Each cycle
// leaves a socket in TIME_WAIT with the side that closes first (here the connecting one, raw or library):
// towards one port they pile up until every free local port has to be searched for, and the raw rate
// falls through the run; spread over this many ports, each local port serves many destinations and the
// search stays short.
constexpr int kConnectPorts = 64;
constexpr int kConnectBacklog = 256;

class ConnectTargets {
public:
    ConnectTargets()
    {
        for (int i = 0; i < kConnectPorts; ++i) {
            listeners_[i] = Listen(&ports_[i], kConnectBacklog);
        }
        acceptor_ = std::thread([this] { AcceptAndClose(); });
    }
    ~ConnectTargets()
    {
        stop_ = true;
        acceptor_.join();
        for (const int listener : listeners_) {
            close(listener);
        }
    }
    ConnectTargets(const ConnectTargets&) = delete;
    ConnectTargets& operator=(const ConnectTargets&) = delete;

    // The port for the next cycle, of either side: the bench's main thread makes them one at a time.
    int Next() { return ports_[next_++ % kConnectPorts]; }

private:
    void AcceptAndClose()
    {
        std::vector<pollfd> waits;
        for (const int listener : listeners_) {
            waits.push_back(pollfd{listener, POLLIN, 0});
        }
        while (!stop_) {
            if (poll(waits.data(), waits.size(), 100) <= 0) {
                continue;
            }
            for (const pollfd& wait : waits) {
                if (wait.revents & POLLIN) {
                    const int s = accept4(wait.fd, nullptr, nullptr, SOCK_CLOEXEC);
                    if (s >= 0) {
                        close(s);
                    }
                }
            }
        }
    }

    int listeners_[kConnectPorts] = {};
    int ports_[kConnectPorts] = {};
    unsigned next_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
};

void RawConnectCycle(int port)
{
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    Check(s >= 0, "socket");
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<unsigned short>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    close(s);
    Check(connected, "connect");
}

void HandWrittenCycle(int port, bool print)
{
    const int s = HandProbeAndConnect("127.0.0.1", port, print ? 1 : 0);
    Check(s >= 0, "hand-written probe and connect");
    close(s);
}

// A connect row and its control, each followed by its raw side's rate over the first and the last
// quarter of its rounds: level when nothing the cycles leave behind slows them down.
void ConnectRows(const std::string& row, const std::function<void()>& raw,
    const std::function<void()>& library, int rounds = kConnectRounds)
{
    std::vector<Comparison> measured;
    MeasureWithControl(row, "cycles/s", 1, raw, library,
        [&measured, rounds](const std::function<void()>& rawSide, const std::function<void()>& other) {
            const Shape shape{rounds, PairsForRound(rawSide, other), 1, 1};
            measured.push_back(Interleave(shape, rawSide, other));
            return measured.back();
        });
    for (const Comparison& c : measured) {
        std::fprintf(stderr, "    raw side, first and last quarter: %.0f and %.0f cycles/s (%+.1f %%)\n",
            c.rawFirst, c.rawLast, (c.rawLast / c.rawFirst - 1) * 100);
    }
}

void BenchConnect()
{
    ConnectTargets targets;
    const auto libraryCycle = [&targets] { LibraryConnectCycle(targets.Next()); };
    // Half a second of both cycles first, untimed: the first row's early rounds ran up to half again
    // slower than its later ones without it (the kernel's socket caches filling, the acceptor waking).
    for (const double end = Seconds() + 0.5; Seconds() < end;) {
        RawConnectCycle(targets.Next());
        libraryCycle();
    }
    ConnectRows(
        "connect+disconnect (cycle)", [&targets] { RawConnectCycle(targets.Next()); }, libraryCycle);
    // The same work by hand: probe, its three lines, connect; the text where run-bench puts standard
    // output (a file), then discarded (QBL_SetOutput(-1) against no writes). Twice the rounds: the goal
    // is a few per cent, about the width of a round's noise on a busy machine.
    ConnectRows(
        "vs hand-written probe (cycle)", [&targets] { HandWrittenCycle(targets.Next(), true); }, libraryCycle,
        2 * kConnectRounds);
    Check(QBL_SetOutput(-1) == 1, "QBL_SetOutput");
    ConnectRows(
        "  text discarded", [&targets] { HandWrittenCycle(targets.Next(), false); }, libraryCycle,
        2 * kConnectRounds);
    Check(QBL_SetOutput(1) == 1, "QBL_SetOutput");
}

} // namespace

int main(int argc, char** argv)
{
    std::fprintf(stderr, "libVantoril.so against raw BSD sockets\n");
    PrintHeader();
    if (Wanted(argc, argv, "bulk")) {
        RunSection("echo", [] {
            BenchBulk(64, "64 B");
            BenchBulk(4 << 10, "4 KiB");
            BenchBulk(64 << 10, "64 KiB");
            BenchBulk(1 << 20, "1 MiB");
        });
    }
    if (Wanted(argc, argv, "calls")) {
        RunSection("per-call", BenchCalls);
    }
    if (Wanted(argc, argv, "connect")) {
        RunSection("connect", BenchConnect);
    }
    return unmeasuredRows == 0 ? 0 : 1;
}
