// libVantoril.so against raw BSD sockets, measured in one run on the same loopback connections, with
// the rows of the Windows bench: each row runs pairs of batches, one raw and one through the library,
// alternating which goes first, so that drift of the machine cancels out; a row reports the medians of
// both and the median of the pairs' ratios. The table goes to stderr, because every QBL_Connect lets
// the probe print its lines on stdout.
#include "Vantoril.h"
#include "measure.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace bench {

double Seconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
}

void Check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "bench: %s failed (errno %d)\n", what, errno);
        std::exit(1);
    }
}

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

int Listen(int* port)
{
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    Check(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "bind");
    Check(listen(listener, 64) == 0, "listen");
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
    const int handle = ConnectThroughLibrary(port);

    PrintEchoRows(handle, messageSize, label, [handle](const char* out, char* in, int size) {
        return RawSendAll(handle, out, size) && RawRecvAll(handle, in, size);
    });
    QBL_Disconnect(handle);
    peer.join();
    close(listener);
}

// ---- per call: small messages on a connection whose far end the main thread holds ----

void BenchCalls()
{
    int port;
    const int listener = Listen(&port);
    const int handle = ConnectThroughLibrary(port);
    const int peer = accept(listener, nullptr, nullptr);
    Check(peer >= 0, "accept");
    close(listener);
    SetReceiveBound(peer);
    const int noDelay = 1;
    setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);

    static char sink[2 * kCallsPerRound * kSmallMessage];
    constexpr int roundBytes = 2 * kCallsPerRound * kSmallMessage;
    PrintCallRows(
        handle,
        [handle](char* message) {
            Check(send(handle, message, kSmallMessage, MSG_NOSIGNAL) == kSmallMessage, "send");
        },
        [handle](char* message) { Check(recv(handle, message, kSmallMessage, 0) == kSmallMessage, "recv"); },
        [handle](char* message) { Check(RawRecvAll(handle, message, kSmallMessage), "recv"); },
        [handle] {
            fcntl(handle, F_SETFL, fcntl(handle, F_GETFL) & ~O_NONBLOCK);
            const timeval bound{kReceiveBoundMs / 1000, 0};
            Check(setsockopt(handle, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) == 0, "setsockopt");
        },
        [peer] { Check(RawRecvAll(peer, sink, roundBytes), "drain"); },
        [peer] { Check(RawSendAll(peer, sink, roundBytes), "fill"); });
    QBL_Disconnect(handle);
    close(peer);
}

// ---- connect and disconnect: the difference is the probe ----

void BenchConnect()
{
    int port;
    const int listener = Listen(&port);
    std::atomic<bool> stop{false};
    std::thread acceptor([&] {
        while (!stop) {
            const int s = accept(listener, nullptr, nullptr);
            if (s < 0) {
                return;
            }
            close(s);
        }
    });
    auto rawCycle = [port] {
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<unsigned short>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        Check(connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0, "raw connect");
        close(s);
    };
    auto libraryCycle = [port] { Check(LibraryConnectCycle(port), "Vantoril connect cycle"); };
    PrintRow("connect+disconnect (cycle)", "cycles/s", 1,
        Interleave(kConnectRounds, kConnectsPerRound, 1, rawCycle, libraryCycle));
    PrintRow("  control: raw vs raw", "cycles/s", 1,
        Interleave(kConnectRounds, kConnectsPerRound, 1, rawCycle, rawCycle));
    stop = true;
    shutdown(listener, SHUT_RDWR);
    acceptor.join();
    close(listener);
}

} // namespace

int main(int argc, char** argv)
{
    std::fprintf(stderr, "libVantoril.so against raw BSD sockets\n");
    PrintHeader();
    if (Wanted(argc, argv, "bulk")) {
        BenchBulk(64, "64 B");
        BenchBulk(4 << 10, "4 KiB");
        BenchBulk(64 << 10, "64 KiB");
        BenchBulk(1 << 20, "1 MiB");
    }
    if (Wanted(argc, argv, "calls")) {
        BenchCalls();
    }
    if (Wanted(argc, argv, "connect")) {
        BenchConnect();
    }
    return 0;
}
