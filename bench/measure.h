// What the benches of every target measure alike: the clock's use, the step-against-step comparison of a
// raw step with a library step, the sizing of rounds, the table, and the rows whose library side and
// shape are the same everywhere. Each bench supplies its platform's clock and failure report (Seconds
// and Check below), its raw sockets and its peers.
#pragma once

#include "Vantoril.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace bench {

constexpr double kRoundSeconds = 0.1;
constexpr int kBulkRounds = 21;
constexpr int kCallRounds = 41;
constexpr int kConnectRounds = 11;
constexpr int kConnectsPerRound = 10;
constexpr int kCallsPerRound = 512; // of each kind: 16 KiB of 16-byte messages fit the socket buffers
constexpr int kSmallMessage = 16;
constexpr unsigned kReceiveBoundMs = 10000; // a mistake ends a receive instead of hanging the bench

// ---- supplied by each platform's bench ----

// A monotonic clock, in seconds.
double Seconds();
// Ends the bench with `what` and the platform's last socket error unless `ok`.
void Check(bool ok, const char* what);

// ---- clock and statistics ----

inline double TimeOf(const std::function<void()>& batch)
{
    const double start = Seconds();
    batch();
    return Seconds() - start;
}

inline double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

inline double Quantile(std::vector<double> values, double q)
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

inline Comparison Summarise(const std::vector<double>& rawRates, const std::vector<double>& libraryRates,
    const std::vector<double>& ratios)
{
    return {Median(rawRates), Median(libraryRates), Median(ratios), Quantile(ratios, 0.25),
        Quantile(ratios, 0.75)};
}

// Runs `rounds` rounds of `steps` pairs: one raw step and one library step, each timed on its own, the
// order alternating from pair to pair, so that the two kinds see the same moments of the machine.
// `beforeRound` and `afterRound` run untimed around each round.
inline Comparison Interleave(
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
    return Summarise(rawRates, libraryRates, ratios);
}

// How many steps make a round of about kRoundSeconds (both kinds together).
inline int StepsForRound(const std::function<void()>& step, int atLeast)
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

// ---- the table ----

inline void PrintHeader()
{
    std::fprintf(
        stderr, "%-34s %-9s %12s %12s %7s  %s\n", "row", "unit", "raw", "Vantoril", "ratio", "quartiles");
}

inline void PrintRow(const std::string& row, const char* unit, double scale, const Comparison& c)
{
    std::fprintf(stderr, "%-34s %-9s %12.2f %12.2f %7.3f  %.3f-%.3f\n", row.c_str(), unit, c.raw / scale,
        c.library / scale, c.ratio, c.ratioLow, c.ratioHigh);
    std::fflush(stderr);
}

// Whether the command line names `section`; naming none means all.
inline bool Wanted(int argc, char** argv, const char* section)
{
    return argc < 2 ||
        std::any_of(argv + 1, argv + argc, [section](const char* a) { return std::strcmp(a, section) == 0; });
}

// ---- the library's side of the rows ----

inline int ConnectThroughLibrary(int port)
{
    const int handle = QBL_Connect("127.0.0.1", port);
    Check(handle != 0, "QBL_Connect");
    Check(QBL_SetTimeout(handle, kReceiveBoundMs) == 1, "QBL_SetTimeout");
    return handle;
}

inline bool LibraryConnectCycle(int port)
{
    const int handle = QBL_Connect("127.0.0.1", port);
    return handle != 0 && QBL_Disconnect(handle) == 0;
}

// The echo row of one message size and its raw-against-raw control, on the library's connection
// `handle` to a peer that sends each whole message back. `rawEcho(out, in, size)` sends and receives one
// message through the raw sockets of the platform.
template<class RawEcho> void PrintEchoRows(int handle, int messageSize, const char* label, RawEcho rawEcho)
{
    std::vector<char> out(messageSize), in(messageSize);
    for (int i = 0; i < messageSize; ++i) {
        out[i] = static_cast<char>(i * 31 + 7);
    }
    auto rawTrip = [&] { Check(rawEcho(out.data(), in.data(), messageSize), "raw echo"); };
    auto libraryTrip = [&] {
        Check(QBL_Send(handle, out.data(), messageSize) == 1 &&
                QBL_RecvExpectSizeData(handle, in.data(), messageSize) == 1,
            "Vantoril echo");
    };
    const int trips = StepsForRound(rawTrip, 4);
    const double bytesPerTrip = 2.0 * messageSize; // both directions
    PrintRow(std::string("echo ") + label + " send+recv-exact", "MiB/s", 1 << 20,
        Interleave(kBulkRounds, trips, bytesPerTrip, rawTrip, libraryTrip));
    // Raw against raw on the same connection: how far from 1 the ratio strays by noise alone.
    PrintRow("  control: raw vs raw", "MiB/s", 1 << 20,
        Interleave(kBulkRounds, trips, bytesPerTrip, rawTrip, rawTrip));
    Check(std::memcmp(out.data(), in.data(), messageSize) == 0, "echoed bytes");
}

// The per-call rows: small messages on a connection `handle` whose far end the bench's main thread holds,
// all data of a round fitting the socket buffers. Each raw step is the platform's call for one message;
// `drain` takes what a round of sends left at the far end, `fill` puts there what a round of receives takes.
template<class RawSend, class RawRecv, class RawRecvExact, class RawSetTimeout, class Drain, class Fill>
void PrintCallRows(int handle, RawSend rawSend, RawRecv rawRecv, RawRecvExact rawRecvExact,
    RawSetTimeout rawSetTimeout, Drain drain, Fill fill)
{
    char message[kSmallMessage] = {};
    auto nothing = [] {};
    auto calls = [](const std::function<void()>& raw, const std::function<void()>& library,
                     const std::function<void()>& before, const std::function<void()>& after) {
        return Interleave(kCallRounds, kCallsPerRound, 1, raw, library, before, after);
    };

    PrintRow("send 16 B (call)", "kcalls/s", 1000,
        calls([&] { rawSend(message); },
            [&] { Check(QBL_Send(handle, message, kSmallMessage) == 1, "QBL_Send"); }, nothing, drain));
    PrintRow("recv 16 B waiting (call)", "kcalls/s", 1000,
        calls([&] { rawRecv(message); },
            [&] {
                int size = kSmallMessage;
                Check(QBL_Recv(handle, message, &size) == 1 && size == kSmallMessage, "QBL_Recv");
            },
            fill, nothing));
    PrintRow("recv-exact 16 B waiting (call)", "kcalls/s", 1000,
        calls([&] { rawRecvExact(message); },
            [&] {
                Check(QBL_RecvExpectSizeData(handle, message, kSmallMessage) == 1, "QBL_RecvExpectSizeData");
            },
            fill, nothing));
    PrintRow("set time-out (call)", "kcalls/s", 1000,
        calls(
            rawSetTimeout, [&] { Check(QBL_SetTimeout(handle, kReceiveBoundMs) == 1, "QBL_SetTimeout"); },
            nothing, nothing));
}

} // namespace bench
