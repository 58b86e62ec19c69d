// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

// What the benches of every target measure alike: the clock's use, the step-against-step comparison of a
// raw step with a library step, the sizing of rounds, the table, and the rows whose library side and
// shape are the same everywhere. Each bench supplies its platform's clock and failure text (Seconds and
// LastErrorText below), its raw sockets and its peers.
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
constexpr int kConnectRounds = 41;
constexpr int kCallsPerBatch = 256; // of each kind per pair: 8 KiB of 16-byte messages fit the buffers
constexpr int kSmallMessage = 16;
constexpr unsigned kReceiveBoundMs = 10000; // a mistake ends a receive instead of hanging the bench

// ---- supplied by each platform's bench ----

// A monotonic clock, in seconds.
double Seconds();
// The platform's last socket error, as "errno 104" or "WSA error 10054".
std::string LastErrorText();

// ---- failures: a row that cannot be measured says which call failed and why, and the bench goes on ----

struct Failure {
    std::string what; // "QBL_Connect failed (errno 111)"
};

inline void Check(bool ok, const char* what)
{
    if (!ok) {
        throw Failure{std::string(what) + " failed (" + LastErrorText() + ")"};
    }
}

// ---- clock and statistics ----

inline double TimeOf(const std::function<void()>& step)
{
    const double start = Seconds();
    step();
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
    double ratio;    // median over the rounds of library rate / raw rate
    double ratioLow; // first and third quartile of the rounds' ratios: the noise of the row
    double ratioHigh;
    double difference; // median over the rounds of the library's extra time per call, in nanoseconds
    double rawFirst;   // median raw rate over the first and the last quarter of the rounds: whether the
    double rawLast;    // machine, or what the steps leave behind, moved the raw side during the row
};

// The shape of a row: how many rounds, how many pairs of steps in each, and what one step holds.
struct Shape {
    int rounds;
    int pairs;           // per round
    double unitsPerStep; // bytes, calls or cycles
    int callsPerStep;    // for the difference per call
};

// Runs `shape.rounds` rounds of `shape.pairs` pairs: one raw step and one library step, each timed on
// its own, the order alternating from pair to pair, so that both kinds see the same moments of the
// machine. `beforePair` and `afterPair` run untimed around each pair.
inline Comparison Interleave(
    const Shape& shape, const std::function<void()>& raw, const std::function<void()>& library,
    const std::function<void()>& beforePair = [] {}, const std::function<void()>& afterPair = [] {})
{
    std::vector<double> rawRates, libraryRates, ratios, differences;
    for (int round = 0; round < shape.rounds; ++round) {
        double rawTime = 0, libraryTime = 0;
        for (int pair = 0; pair < shape.pairs; ++pair) {
            beforePair();
            if ((round + pair) % 2 == 0) {
                rawTime += TimeOf(raw);
                libraryTime += TimeOf(library);
            } else {
                libraryTime += TimeOf(library);
                rawTime += TimeOf(raw);
            }
            afterPair();
        }
        rawRates.push_back(shape.pairs * shape.unitsPerStep / rawTime);
        libraryRates.push_back(shape.pairs * shape.unitsPerStep / libraryTime);
        ratios.push_back(rawTime / libraryTime);
        differences.push_back((libraryTime - rawTime) * 1e9 / (shape.pairs * shape.callsPerStep));
    }
    const size_t quarter = std::max<size_t>(1, rawRates.size() / 4);
    const std::vector<double> first(rawRates.begin(), rawRates.begin() + quarter);
    const std::vector<double> last(rawRates.end() - quarter, rawRates.end());
    return {Median(rawRates), Median(libraryRates), Median(ratios), Quantile(ratios, 0.25),
        Quantile(ratios, 0.75), Median(differences), Median(first), Median(last)};
}

// How many pairs make a round of about kRoundSeconds, from pairs timed for a tenth of that (which also
// warm the path up).
inline int PairsForRound(
    const std::function<void()>& raw, const std::function<void()>& library,
    const std::function<void()>& beforePair = [] {}, const std::function<void()>& afterPair = [] {})
{
    int pairs = 0;
    double elapsed = 0;
    while (elapsed < kRoundSeconds / 10 && pairs < (1 << 20)) {
        beforePair();
        elapsed += TimeOf(raw) + TimeOf(library);
        afterPair();
        ++pairs;
    }
    return std::max(1, static_cast<int>(pairs * kRoundSeconds / elapsed));
}

// ---- the table ----

inline void PrintHeader()
{
    std::fprintf(stderr, "%-34s %-9s %12s %12s %7s  %-11s %9s\n", "row", "unit", "raw", "Vantoril", "ratio",
        "quartiles", "ns/call");
}

inline void PrintRow(const std::string& row, const char* unit, double scale, const Comparison& c)
{
    std::fprintf(stderr, "%-34s %-9s %12.2f %12.2f %7.3f  %.3f-%.3f %+9.1f\n", row.c_str(), unit,
        c.raw / scale, c.library / scale, c.ratio, c.ratioLow, c.ratioHigh, c.difference);
    std::fflush(stderr);
}

// How many rows could not be measured: the bench's exit code says whether any.
inline int unmeasuredRows = 0;

inline void PrintNotMeasured(const std::string& row, const Failure& failure)
{
    ++unmeasuredRows;
    std::fprintf(stderr, "%-34s not measured: %s\n", row.c_str(), failure.what.c_str());
    std::fflush(stderr);
}

// Measures and prints one row; a failure prints the row with the call that failed and its error code.
inline bool MeasureRow(
    const std::string& row, const char* unit, double scale, const std::function<Comparison()>& measure)
{
    try {
        PrintRow(row, unit, scale, measure());
        return true;
    } catch (const Failure& failure) {
        PrintNotMeasured(row, failure);
        return false;
    }
}

// A row measured against raw, then its raw-against-raw control: how far from 1 (and from 0 ns) the
// figures stray by noise alone. `compare(library)` measures raw against the step given.
inline void MeasureWithControl(const std::string& row, const char* unit, double scale,
    const std::function<void()>& raw, const std::function<void()>& library,
    const std::function<Comparison(const std::function<void()>&, const std::function<void()>&)>& compare)
{
    MeasureRow(row, unit, scale, [&] { return compare(raw, library); });
    MeasureRow("  control: raw vs raw", unit, scale, [&] { return compare(raw, raw); });
}

// Runs one section of rows; a failure outside any row (setting up its peers) is reported for the section.
inline void RunSection(const char* section, const std::function<void()>& run)
{
    try {
        run();
    } catch (const Failure& failure) {
        PrintNotMeasured(std::string(section) + " rows", failure);
    }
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

inline void LibraryConnectCycle(int port)
{
    const int handle = QBL_Connect("127.0.0.1", port);
    Check(handle != 0, "QBL_Connect");
    Check(QBL_Disconnect(handle) == 0, "QBL_Disconnect");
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
        Check(QBL_Send(handle, out.data(), messageSize) == 1, "QBL_Send");
        Check(QBL_RecvExpectSizeData(handle, in.data(), messageSize) == 1, "QBL_RecvExpectSizeData");
    };
    const double bytesPerTrip = 2.0 * messageSize; // both directions
    MeasureWithControl(std::string("echo ") + label + " send+recv-exact", "MiB/s", 1 << 20, rawTrip,
        libraryTrip, [&](const std::function<void()>& raw, const std::function<void()>& library) {
            const Shape shape{kBulkRounds, PairsForRound(raw, library), bytesPerTrip, 1};
            return Interleave(shape, raw, library);
        });
    Check(std::memcmp(out.data(), in.data(), messageSize) == 0, "echoed bytes");
}

// A step of `kCallsPerBatch` calls of one kind; `call` is called directly, so that raw and library
// calls pay the same (no std::function inside the batch).
template<class Call> std::function<void()> Batch(Call call)
{
    return [call] {
        for (int i = 0; i < kCallsPerBatch; ++i) {
            call();
        }
    };
}

// No second library beside the raw calls: its rows are left out.
struct NoWrapper {
    static constexpr bool kPresent = false;
    void Send(char*) const { }
    void Recv(char*) const { }
    void RecvExact(char*) const { }
    void SetTimeout() const { }
};

// The batch of a wrapper's calls, or none where there is no wrapper.
template<class Wrapper, class Call> std::function<void()> WrapperBatch(Call call)
{
    if constexpr (Wrapper::kPresent) {
        return Batch(call);
    } else {
        return {};
    }
}

// The per-call rows: small messages on a connection `handle` whose far end the bench's main thread holds,
// all data of a pair of batches fitting the socket buffers. `raw` (and `wrapper`, a one-level exported
// wrapper of the bench's own, where there is one) has Send(message), Recv(message), RecvExact(message)
// and SetTimeout(): one message or one time-out each. `drain` takes what a pair of send batches left at
// the far end, `fill` puts there what a pair of receive batches takes; neither is timed. Each row has its
// control, and the wrapper's row against raw beside it (a wrapper type has kPresent true).
template<class Raw, class Wrapper = NoWrapper>
void PrintCallRows(int handle, Raw raw, const std::function<void()>& drain, const std::function<void()>& fill,
    Wrapper wrapper = {})
{
    static char message[kSmallMessage] = {};
    const std::function<void()> nothing = [] {};
    auto rows = [&](const char* row, const std::function<void()>& rawStep,
                    const std::function<void()>& libraryStep, const std::function<void()>& wrapperStep,
                    const std::function<void()>& before, const std::function<void()>& after) {
        auto compare = [&](const std::function<void()>& rawSide, const std::function<void()>& other) {
            const Shape shape{kCallRounds, PairsForRound(rawSide, other, before, after), kCallsPerBatch * 1.0,
                kCallsPerBatch};
            return Interleave(shape, rawSide, other, before, after);
        };
        MeasureWithControl(row, "kcalls/s", 1000, rawStep, libraryStep, compare);
        if (wrapperStep) {
            MeasureRow(
                "  wrapper .so vs raw", "kcalls/s", 1000, [&] { return compare(rawStep, wrapperStep); });
        }
    };

    rows("send 16 B (call)", Batch([raw] { raw.Send(message); }),
        Batch([handle] { Check(QBL_Send(handle, message, kSmallMessage) == 1, "QBL_Send"); }),
        WrapperBatch<Wrapper>([wrapper] { wrapper.Send(message); }), nothing, drain);
    rows("recv 16 B waiting (call)", Batch([raw] { raw.Recv(message); }), Batch([handle] {
        int size = kSmallMessage;
        Check(QBL_Recv(handle, message, &size) == 1 && size == kSmallMessage, "QBL_Recv");
    }),
        WrapperBatch<Wrapper>([wrapper] { wrapper.Recv(message); }), fill, nothing);
    rows("recv-exact 16 B waiting (call)", Batch([raw] { raw.RecvExact(message); }), Batch([handle] {
        Check(QBL_RecvExpectSizeData(handle, message, kSmallMessage) == 1, "QBL_RecvExpectSizeData");
    }),
        WrapperBatch<Wrapper>([wrapper] { wrapper.RecvExact(message); }), fill, nothing);
    rows("set time-out (call)", Batch([raw] { raw.SetTimeout(); }),
        Batch([handle] { Check(QBL_SetTimeout(handle, kReceiveBoundMs) == 1, "QBL_SetTimeout"); }),
        WrapperBatch<Wrapper>([wrapper] { wrapper.SetTimeout(); }), nothing, nothing);
}

// A connect row and its control: `rawCycle` and `libraryCycle` each make one whole cycle.
inline void PrintConnectRows(
    const std::string& row, const std::function<void()>& rawCycle, const std::function<void()>& libraryCycle)
{
    MeasureWithControl(row, "cycles/s", 1, rawCycle, libraryCycle,
        [](const std::function<void()>& raw, const std::function<void()>& library) {
            const Shape shape{kConnectRounds, PairsForRound(raw, library), 1, 1};
            return Interleave(shape, raw, library);
        });
}

} // namespace bench
