// libVantoril.so against raw BSD sockets, measured in one run on the same loopback connections, with
// the rows of the Windows bench: each row runs pairs of batches, one raw and one through the library,
// alternating which goes first, so that drift of the machine cancels out; a row reports the medians of
// both and the median of the pairs' ratios. The table goes to stderr, because every QBL_Connect lets
// the probe print its lines on stdout.
#include "Vantoril.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr double kRoundSeconds = 0.1;
constexpr int kBulkRounds = 21;
constexpr int kCallRounds = 41;
constexpr int kConnectRounds = 11;
constexpr int kConnectsPerRound = 10;
constexpr int kCallsPerRound = 512; // of each kind: 16 KiB of 16-byte messages fit the socket buffers
constexpr int kSmallMessage = 16;
constexpr unsigned kReceiveBoundMs = 10000; // a mistake ends a receive instead of hanging the bench

// ---- clock and statistics ----

double Seconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
}

double TimeOf(const std::function<void()>& batch)
{
    const double start = Seconds();
    batch();
    return Seconds() - start;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double Quantile(std::vector<double> values, double q)
{
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(q * (values.size() - 1) + 0.5)];
}

struct Comparison {
    double raw;      // units per second
    double library;  // units per second
    double ratio;    // median over the pairs of library / raw
    double ratioLow; // first and third quartile of the pairs' ratios: the noise of the row
    double ratioHigh;
};

// Runs `rounds` rounds of `steps` pairs: one raw step and one library step, each timed on its own, the
// order alternating from pair to pair. `beforeRound` and `afterRound` run untimed around each round.
Comparison Interleave(
    int rounds, int steps, double unitsPerStep, const std::function<void()>& raw,
    const std::function<void()>& library, const std::function<void()>& beforeRound = [] {},
    const std::function<void()>& afterRound = [] {})
{
    std::vector<double> rawRates, libraryRates, ratios;
    for (int round = 0; round < rounds; ++round) {
        double rawTime = 0, libraryTime = 0;
        beforeRound();
        for (int step = 0; step < steps; ++step) {
            if ((round + step) % 2 == 0) {
                rawTime += TimeOf(raw);
                libraryTime += TimeOf(library);
            } else {
                libraryTime += TimeOf(library);
                rawTime += TimeOf(raw);
            }
        }
        afterRound();
        rawRates.push_back(steps * unitsPerStep / rawTime);
        libraryRates.push_back(steps * unitsPerStep / libraryTime);
        ratios.push_back(rawTime / libraryTime);
    }
    return {Median(rawRates), Median(libraryRates), Median(ratios), Quantile(ratios, 0.25),
        Quantile(ratios, 0.75)};
}

// How many steps make a round of about kRoundSeconds (both kinds together).
int StepsForRound(const std::function<void()>& step, int atLeast)
{
    int count = 1;
    double elapsed = 0;
    while (elapsed < kRoundSeconds / 20 && count < (1 << 24)) {
        count *= 2;
        elapsed = TimeOf([&] {
            for (int i = 0; i < count; ++i) {
                step();
            }
        });
    }
    return std::max(atLeast, static_cast<int>(count * kRoundSeconds / 2 / elapsed));
}

void PrintHeader()
{
    std::fprintf(
        stderr, "%-34s %-9s %12s %12s %7s  %s\n", "row", "unit", "raw", "Vantoril", "ratio", "quartiles");
}

void PrintRow(const std::string& row, const char* unit, double scale, const Comparison& c)
{
    std::fprintf(stderr, "%-34s %-9s %12.2f %12.2f %7.3f  %.3f-%.3f\n", row.c_str(), unit, c.raw / scale,
        c.library / scale, c.ratio, c.ratioLow, c.ratioHigh);
    std::fflush(stderr);
}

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

void Check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "bench: %s failed (errno %d)\n", what, errno);
        std::exit(1);
    }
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

int ConnectThroughLibrary(int port)
{
    const int handle = QBL_Connect("127.0.0.1", port);
    Check(handle != 0, "QBL_Connect");
    Check(QBL_SetTimeout(handle, kReceiveBoundMs) == 1, "QBL_SetTimeout");
    return handle;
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

    std::vector<char> out(messageSize), in(messageSize);
    for (int i = 0; i < messageSize; ++i) {
        out[i] = static_cast<char>(i * 31 + 7);
    }
    auto rawTrip = [&] {
        Check(RawSendAll(handle, out.data(), messageSize) && RawRecvAll(handle, in.data(), messageSize),
            "raw echo");
    };
    auto libraryTrip = [&] {
        Check(QBL_Send(handle, out.data(), messageSize) == 1 &&
                QBL_RecvExpectSizeData(handle, in.data(), messageSize) == 1,
            "Vantoril echo");
    };
    const int trips = StepsForRound(rawTrip, 4);
    const double bytesPerTrip = 2.0 * messageSize; // both directions
    PrintRow(std::string("echo ") + label + " send+recv-exact", "MiB/s", 1 << 20,
        Interleave(kBulkRounds, trips, bytesPerTrip, rawTrip, libraryTrip));
    PrintRow("  control: raw vs raw", "MiB/s", 1 << 20,
        Interleave(kBulkRounds, trips, bytesPerTrip, rawTrip, rawTrip));
    Check(std::memcmp(out.data(), in.data(), messageSize) == 0, "echoed bytes");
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
    const int roundBytes = 2 * kCallsPerRound * kSmallMessage;
    auto drain = [&] { Check(RawRecvAll(peer, sink, roundBytes), "drain"); };
    auto fill = [&] { Check(RawSendAll(peer, sink, roundBytes), "fill"); };
    auto nothing = [] {};
    char message[kSmallMessage] = {};
    auto calls = [](const std::function<void()>& raw, const std::function<void()>& library,
                     const std::function<void()>& before, const std::function<void()>& after) {
        return Interleave(kCallRounds, kCallsPerRound, 1, raw, library, before, after);
    };

    PrintRow("send 16 B (call)", "kcalls/s", 1000,
        calls([&] { Check(send(handle, message, kSmallMessage, MSG_NOSIGNAL) == kSmallMessage, "send"); },
            [&] { Check(QBL_Send(handle, message, kSmallMessage) == 1, "QBL_Send"); }, nothing, drain));
    PrintRow("recv 16 B waiting (call)", "kcalls/s", 1000,
        calls([&] { Check(recv(handle, message, kSmallMessage, 0) == kSmallMessage, "recv"); },
            [&] {
                int size = kSmallMessage;
                Check(QBL_Recv(handle, message, &size) == 1 && size == kSmallMessage, "QBL_Recv");
            },
            fill, nothing));
    PrintRow("recv-exact 16 B waiting (call)", "kcalls/s", 1000,
        calls([&] { Check(RawRecvAll(handle, message, kSmallMessage), "recv"); },
            [&] {
                Check(QBL_RecvExpectSizeData(handle, message, kSmallMessage) == 1, "QBL_RecvExpectSizeData");
            },
            fill, nothing));
    PrintRow("set time-out (call)", "kcalls/s", 1000,
        calls(
            [&] {
                fcntl(handle, F_SETFL, fcntl(handle, F_GETFL) & ~O_NONBLOCK);
                const timeval bound{kReceiveBoundMs / 1000, 0};
                Check(setsockopt(handle, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) == 0, "setsockopt");
            },
            [&] { Check(QBL_SetTimeout(handle, kReceiveBoundMs) == 1, "QBL_SetTimeout"); }, nothing,
            nothing));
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
    auto libraryCycle = [port] {
        const int handle = QBL_Connect("127.0.0.1", port);
        Check(handle != 0 && QBL_Disconnect(handle) == 0, "Vantoril connect cycle");
    };
    PrintRow("connect+disconnect (cycle)", "cycles/s", 1,
        Interleave(kConnectRounds, kConnectsPerRound, 1, rawCycle, libraryCycle));
    stop = true;
    shutdown(listener, SHUT_RDWR);
    acceptor.join();
    close(listener);
}

bool Wanted(int argc, char** argv, const char* section)
{
    if (argc < 2) {
        return true;
    }
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], section) == 0) {
            return true;
        }
    }
    return false;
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
