// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

// The real library's standard output, seen from outside the process: a child program loads the
// library with its standard output on a file, on a pipe or on nothing, calls QBL_Connect on a port
// of 127.0.0.1 where nothing listens (the probe prints its lines, then the connection is refused),
// and unloads the library. The parent looks at the bytes at each of those steps.
#include "dll_test.h"
#include "whole_file.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

constexpr DWORD kStepMs = 60000;

// The probe of 127.0.0.1: the pinging line, one reply line (loopback answers at once), and the line
// break that ends it, every line feed written as CR LF.
const std::regex kProbeLines("\r\nPinging 127\\.0\\.0\\.1 with 32 bytes of data:\r\n"
                             "\r\nReply from 127\\.0\\.0\\.1: bytes=32 time=[0-9]+ms TTL=[0-9]+\r\n");

// Without the right to open a raw socket the probe passes after this one line.
const std::string kRawSocketRefused = "socket() error:10013\r\n";

enum class Sink { kFile, kPipe, kNone };

std::string Directory()
{
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    const std::string text(path, length);
    return text.substr(0, text.find_last_of("\\/") + 1);
}

std::string TempPath(const char* prefix)
{
    char directory[MAX_PATH];
    char path[MAX_PATH];
    GetTempPathA(sizeof directory, directory);
    GetTempFileNameA(directory, prefix, 0, path);
    return path;
}

// Where the child's standard output goes, and what has arrived there so far.
class Output {
public:
    explicit Output(Sink sink)
        : sink_(sink)
    {
        SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
        if (sink_ == Sink::kFile) {
            path_ = TempPath("vtc");
            childEnd_ = CreateFileA(path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                &inheritable, CREATE_ALWAYS, 0, nullptr);
        } else if (sink_ == Sink::kPipe) {
            CreatePipe(&reader_, &childEnd_, &inheritable, 65536);
            SetHandleInformation(reader_, HANDLE_FLAG_INHERIT, 0);
        }
    }

    ~Output()
    {
        CloseChildEnd();
        if (reader_ != nullptr) {
            CloseHandle(reader_);
        }
        if (!path_.empty()) {
            DeleteFileA(path_.c_str());
        }
    }

    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    HANDLE ChildEnd() const { return childEnd_; }

    // Once the child holds its own copy.
    void CloseChildEnd()
    {
        if (childEnd_ != nullptr && childEnd_ != INVALID_HANDLE_VALUE) {
            CloseHandle(childEnd_);
        }
        childEnd_ = nullptr;
    }

    // Everything that has arrived so far, without waiting for more.
    std::string Arrived()
    {
        if (sink_ == Sink::kFile) {
            return ReadWholeFile(path_);
        }
        if (sink_ == Sink::kPipe) {
            DWORD waiting = 0;
            while (PeekNamedPipe(reader_, nullptr, 0, nullptr, &waiting, nullptr) && waiting > 0) {
                std::string chunk(waiting, '\0');
                DWORD got = 0;
                if (!ReadFile(reader_, chunk.data(), waiting, &got, nullptr)) {
                    break;
                }
                piped_.append(chunk, 0, got);
            }
            return piped_;
        }
        return "";
    }

private:
    Sink sink_;
    std::string path_;
    HANDLE childEnd_ = nullptr;
    HANDLE reader_ = nullptr;
    std::string piped_;
};

class Event {
public:
    Event(const std::string& base, const char* name)
        : handle_(CreateEventA(nullptr, TRUE, FALSE, (base + "." + name).c_str()))
    {
    }
    ~Event() { CloseHandle(handle_); }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    HANDLE Handle() const { return handle_; }
    void Set() { SetEvent(handle_); }

private:
    HANDLE handle_;
};

struct ChildRun {
    bool ran = false;
    std::string afterProbe;  // standard output while the library is still loaded
    std::string afterUnload; // ... once the child has unloaded it
    std::string atExit;      // ... once the child has ended
    std::string report;      // what the child saw: its standard output, QBL_Connect's result
    DWORD exitCode = 0;
};

// Waits for `event`, or fails when the child ends or the step takes too long.
bool Reached(const Event& event, HANDLE child)
{
    const HANDLE either[] = {event.Handle(), child};
    return WaitForMultipleObjects(2, either, FALSE, kStepMs) == WAIT_OBJECT_0;
}

ChildRun RunChild(Sink sink)
{
    static int runs = 0;
    const std::string events =
        "VantorilOutChild." + std::to_string(GetCurrentProcessId()) + "." + std::to_string(++runs);
    Event probed(events, "probed");
    Event resume(events, "resume");
    Event unloaded(events, "unloaded");
    Event exit(events, "exit");
    Output output(sink);
    const std::string report = TempPath("vtr");

    std::string command = "\"" + Directory() + "dll_out_child.exe\" " +
        std::to_string(dlltest::ClosedPort()) + " \"" + report + "\" " + events;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = output.ChildEnd();
    PROCESS_INFORMATION child{};
    ChildRun run;
    if (!CreateProcessA(
            nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &child)) {
        DeleteFileA(report.c_str());
        return run;
    }
    output.CloseChildEnd();

    if (Reached(probed, child.hProcess)) {
        run.afterProbe = output.Arrived();
        resume.Set();
        if (Reached(unloaded, child.hProcess)) {
            run.afterUnload = output.Arrived();
            run.ran = true;
        }
    }
    resume.Set();
    exit.Set();
    if (WaitForSingleObject(child.hProcess, kStepMs) != WAIT_OBJECT_0) {
        TerminateProcess(child.hProcess, 99);
        WaitForSingleObject(child.hProcess, kStepMs);
    }
    GetExitCodeProcess(child.hProcess, &run.exitCode);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    run.atExit = output.Arrived();
    run.report = ReadWholeFile(report);
    DeleteFileA(report.c_str());
    return run;
}

::testing::AssertionResult EveryLineFeedAfterCarriageReturn(const std::string& text)
{
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
        if (at == 0 || text[at - 1] != '\r') {
            return ::testing::AssertionFailure() << "bare line feed at byte " << at;
        }
    }
    return ::testing::AssertionSuccess();
}

// The probe's lines, or the one line of a refused raw socket (then noted in the test's record).
::testing::AssertionResult AreTheProbeLines(const std::string& text)
{
    if (text == kRawSocketRefused) {
        ::testing::Test::RecordProperty("raw_socket", "refused (10013): the probe passed unprinted");
        return ::testing::AssertionSuccess();
    }
    if (std::regex_match(text, kProbeLines)) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "not the probe's lines: \"" << text << "\"";
}

class OutputChannel : public ::testing::TestWithParam<Sink> { };

// On a file or a pipe the lines wait in the library's buffer while it is loaded, and are all out,
// whole and in order, once it is unloaded; nothing comes after.
TEST_P(OutputChannel, ProbeLinesArriveWholeWhenTheLibraryIsUnloaded)
{
    const ChildRun run = RunChild(GetParam());
    ASSERT_TRUE(run.ran) << "exit code " << run.exitCode;
    EXPECT_EQ(run.exitCode, 0u);
    EXPECT_EQ(run.report,
        std::string("stdout=") + (GetParam() == Sink::kFile ? "disk" : "pipe") + " connect=0 unloaded=1\n");
    EXPECT_EQ(run.afterProbe, "");
    EXPECT_TRUE(AreTheProbeLines(run.afterUnload));
    EXPECT_TRUE(EveryLineFeedAfterCarriageReturn(run.afterUnload));
    EXPECT_EQ(run.atExit, run.afterUnload);
}

INSTANTIATE_TEST_SUITE_P(Redirected, OutputChannel, ::testing::Values(Sink::kFile, Sink::kPipe),
    [](const auto& info) { return info.param == Sink::kFile ? "File" : "Pipe"; });

// Without standard output the text goes nowhere, and the child's results are those of a child
// whose output goes to a file.
TEST(OutputChannelNone, ResultsAreTheSameWithoutStandardOutput)
{
    const ChildRun without = RunChild(Sink::kNone);
    ASSERT_TRUE(without.ran) << "exit code " << without.exitCode;
    EXPECT_EQ(without.exitCode, 0u);
    EXPECT_EQ(without.report, "stdout=none connect=0 unloaded=1\n");

    const ChildRun with = RunChild(Sink::kFile);
    ASSERT_TRUE(with.ran);
    EXPECT_EQ(with.report.substr(with.report.find(' ')), without.report.substr(without.report.find(' ')));
}

// ---- Scenarios around the probe's printing ------------------------------------------------------

constexpr DWORD kExitCode = 7; // what the child passes to ExitProcess
constexpr DWORD kPollMs = 20;

struct ScenarioRun {
    bool ended = false; // within the bound, rather than ended by the test
    std::string output; // what reached the child's standard output
    std::string report;
    DWORD exitCode = 0;
};

enum class Drain { kAtOnce, kAfterTheChildSignals };

// Runs dll_output_scenario_child with its standard output on `sink`, or with a console of its own
// when `ownConsole`, reading a pipe as the child writes (or only once the child has signalled).
ScenarioRun RunScenario(
    const char* scenario, Sink sink, bool ownConsole = false, Drain drain = Drain::kAtOnce)
{
    static int runs = 0;
    const std::string events =
        "VantorilScenario." + std::to_string(GetCurrentProcessId()) + "." + std::to_string(++runs);
    Event signalled(events, "signalled");
    Output output(sink);
    const std::string report = TempPath("vtr");
    std::string command = "\"" + Directory() + "dll_output_scenario_child.exe\" " + scenario + " " +
        std::to_string(dlltest::PeerPort()) + " " + std::to_string(dlltest::ClosedPort()) + " \"" + report +
        "\" " + events + ".signalled";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    if (!ownConsole) {
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = output.ChildEnd();
    }
    PROCESS_INFORMATION child{};
    ScenarioRun run;
    if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, !ownConsole,
            ownConsole ? CREATE_NEW_CONSOLE : 0, nullptr, nullptr, &startup, &child)) {
        DeleteFileA(report.c_str());
        return run;
    }
    output.CloseChildEnd();
    if (drain == Drain::kAfterTheChildSignals) {
        Reached(signalled, child.hProcess);
    }
    const ULONGLONG deadline = GetTickCount64() + kStepMs;
    while (!run.ended && GetTickCount64() < deadline) {
        run.output = output.Arrived();
        run.ended = WaitForSingleObject(child.hProcess, kPollMs) == WAIT_OBJECT_0;
    }
    if (!run.ended) {
        TerminateProcess(child.hProcess, 99);
        WaitForSingleObject(child.hProcess, kStepMs);
    }
    GetExitCodeProcess(child.hProcess, &run.exitCode);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    run.output = output.Arrived();
    run.report = ReadWholeFile(report);
    DeleteFileA(report.c_str());
    return run;
}

// The length of the whole probe of 127.0.0.1 at the start of `text`, or 0.
size_t ProbeAt(const std::string& text, size_t at)
{
    if (text.compare(at, kRawSocketRefused.size(), kRawSocketRefused) == 0) {
        return kRawSocketRefused.size();
    }
    std::smatch match;
    if (std::regex_search(
            text.begin() + at, text.end(), match, kProbeLines, std::regex_constants::match_continuous)) {
        return match.length(0);
    }
    return 0;
}

// How many whole probes of 127.0.0.1 the text holds, one after another; -1 when anything else is in it.
int WholeProbes(const std::string& text)
{
    int probes = 0;
    for (size_t at = 0; at < text.size(); ++probes) {
        const size_t length = ProbeAt(text, at);
        if (length == 0) {
            return -1;
        }
        at += length;
    }
    return probes;
}

constexpr int kProbesOfTheChild = 51; // one before standard output is given up, fifty after
constexpr int kRunsForReuseAtMost = 3;

// Runs a scenario that gives up standard output until the child's socket took the freed value (the
// system usually hands it out next, but nothing promises it), at most a few times.
ScenarioRun RunUntilTheValueIsReused(const char* scenario, Sink sink, bool ownConsole)
{
    ScenarioRun run;
    for (int i = 0; i < kRunsForReuseAtMost; ++i) {
        run = RunScenario(scenario, sink, ownConsole);
        if (run.report.rfind("reused=1 ", 0) == 0) {
            break;
        }
    }
    return run;
}

// The application closes its standard output after the library has loaded, and its next socket takes
// the handle's value. None of the library's text reaches that connection: all of it arrives where
// standard output went at load.
TEST_P(OutputChannel, TextStaysOffAConnectionThatTookTheClosedHandle)
{
    const ScenarioRun run = RunUntilTheValueIsReused("close", GetParam(), false);
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.exitCode, 0u);
    EXPECT_EQ(run.report, "reused=1 leaked=0\n");
    EXPECT_EQ(WholeProbes(run.output), kProbesOfTheChild) << run.output;
}

// The same after FreeConsole: the text goes to the console it had at load, or nowhere.
TEST(OutputChannelConsole, TextStaysOffAConnectionThatTookTheFreedConsoleHandle)
{
    const ScenarioRun run = RunUntilTheValueIsReused("free-console", Sink::kNone, true);
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.exitCode, 0u);
    EXPECT_EQ(run.report, "reused=1 leaked=0\n");
}

// A thread's start and end leave the stream as it was: the text buffered before it is still there,
// ahead of what comes after.
TEST_P(OutputChannel, AThreadStartedAndEndedKeepsWhatTheBufferHolds)
{
    const ScenarioRun run = RunScenario("thread", GetParam());
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.exitCode, 0u);
    EXPECT_EQ(run.report, "unloaded=1\n");
    EXPECT_EQ(WholeProbes(run.output), 2) << run.output;
}

// ExitProcess with the library loaded: the last notification says that the process ends, and what
// the buffer holds is written out.
TEST_P(OutputChannel, ProcessEndWritesOutWhatTheBufferHolds)
{
    const ScenarioRun run = RunScenario("exit", GetParam());
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.exitCode, kExitCode);
    EXPECT_EQ(WholeProbes(run.output), 3) << run.output;
}

// A thread ended inside a message, blocked in a write on a full pipe, holds the stream for good. The
// process still ends, and the text from before that message arrives.
TEST(OutputChannelProcessEnd, EndsWhenAThreadWasEndedInsideAMessage)
{
    const ScenarioRun run = RunScenario("exit-in-message", Sink::kPipe, false, Drain::kAfterTheChildSignals);
    ASSERT_TRUE(run.ended) << "the process did not end";
    EXPECT_EQ(run.exitCode, kExitCode);
    EXPECT_EQ(run.report, "stalled=1\n");
    EXPECT_GT(ProbeAt(run.output, 0), 0u) << run.output.substr(0, 200);
}

} // namespace
