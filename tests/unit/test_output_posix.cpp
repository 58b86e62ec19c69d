// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

// The output stream on POSIX: a line feed stays one byte, each message one write at once whatever the
// descriptor, writes that fail and change nothing, no SIGPIPE from a reader that has gone (also when
// the descriptor changes kind), writes resumed after a signal and continued after a short write, a full
// non-blocking pipe waited for, and long messages from several threads each in one piece.
#include "frame/output.h"
#include "whole_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

// A page, as a pipe's smallest room: messages around it show that nothing is gathered or cut.
constexpr size_t kBufferSize = 4096;

class OutputStream : public ::testing::Test {
protected:
    void SetUp() override
    {
        file_ = mkstemp(path_);
        ASSERT_GE(file_, 0);
    }

    void TearDown() override
    {
        frame::BindOutput(frame::device::kNone);
        close(file_);
        unlink(path_);
    }

    // What has reached the file so far; the stream's buffer is left alone.
    std::string FileText() const { return ReadWholeFile(path_); }

    char path_[32] = "/tmp/vantoril-out-XXXXXX";
    int file_ = -1;
};

// Whatever the descriptor holds now, waiting a little for the first byte.
std::string Available(int descriptor)
{
    std::string text;
    pollfd wait{descriptor, POLLIN, 0};
    char chunk[8192];
    while (poll(&wait, 1, text.empty() ? 200 : 20) > 0) {
        const ssize_t got = read(descriptor, chunk, sizeof chunk);
        if (got <= 0) {
            break;
        }
        text.append(chunk, static_cast<size_t>(got));
    }
    return text;
}

TEST_F(OutputStream, LineFeedStaysOneByte)
{
    frame::BindOutput(file_);
    frame::Print("\nPinging %s with %d bytes of data:\n", "127.0.0.1", 32);
    frame::Print("%s", "a\nb\n\n");
    frame::Print("already\r\n");
    frame::FlushOutput();
    EXPECT_EQ(FileText(), "\nPinging 127.0.0.1 with 32 bytes of data:\na\nb\n\nalready\r\n");
}

// A sequenced-packet socket keeps the boundary of every write: each message arrives as one record, at
// once, short or longer than any buffer of the stream's.
TEST_F(OutputStream, EachMessageIsOneWriteAtOnce)
{
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
    frame::BindOutput(ends[1]);
    const std::string host(3 * kBufferSize, 'h');
    frame::Print("\nPinging %s with %d bytes of data:\n", "127.0.0.1", 32);
    frame::Print("Host not found: %s\n", host.c_str());
    frame::Print("\n");
    std::vector<std::string> records;
    std::string record(64 * 1024, '\0');
    for (ssize_t got; (got = recv(ends[0], record.data(), record.size(), MSG_DONTWAIT)) > 0;) {
        records.push_back(record.substr(0, static_cast<size_t>(got)));
    }
    EXPECT_EQ(records,
        (std::vector<std::string>{
            "\nPinging 127.0.0.1 with 32 bytes of data:\n", "Host not found: " + host + "\n", "\n"}));
    frame::BindOutput(frame::device::kNone);
    close(ends[0]);
    close(ends[1]);
}

TEST_F(OutputStream, FileHoldsEachMessageWhenPrintReturns)
{
    frame::BindOutput(file_);
    frame::Print("one line\n");
    EXPECT_EQ(FileText(), "one line\n");
    frame::Print("%s", std::string(kBufferSize + 1, 'y').c_str());
    EXPECT_EQ(FileText(), "one line\n" + std::string(kBufferSize + 1, 'y'));
}

// A terminal in raw mode, so that what arrives is what the stream wrote (a terminal's own output
// processing would turn LF into CR LF).
TEST_F(OutputStream, TerminalGetsEachMessageAtOnce)
{
    int controller = -1;
    int terminal = -1;
    ASSERT_EQ(openpty(&controller, &terminal, nullptr, nullptr, nullptr), 0);
    termios mode{};
    ASSERT_EQ(tcgetattr(terminal, &mode), 0);
    cfmakeraw(&mode);
    ASSERT_EQ(tcsetattr(terminal, TCSANOW, &mode), 0);

    frame::BindOutput(terminal);
    frame::Print("\nReply from %s: bytes=%d time=%ldms TTL=%d", "127.0.0.1", 32, 0L, 64);
    EXPECT_EQ(Available(controller), "\nReply from 127.0.0.1: bytes=32 time=0ms TTL=64");
    // A message larger than the buffer and than the terminal's own queue is still all out before Print
    // returns; a reader takes it meanwhile.
    const std::string big(3 * kBufferSize + 10, 'z');
    std::string arrived;
    std::thread reader([&] { arrived = Available(controller); });
    frame::Print("%s\n", big.c_str());
    reader.join();
    EXPECT_EQ(arrived, big + "\n");
    frame::BindOutput(frame::device::kNone);
    close(terminal);
    close(controller);
}

TEST_F(OutputStream, NoDescriptorDiscardsEverything)
{
    frame::BindOutput(frame::device::kNone);
    frame::Print("%s\n", std::string(3 * kBufferSize, 'n').c_str());
    frame::FlushOutput();
    frame::BindOutput(file_);
    frame::FlushOutput();
    EXPECT_EQ(FileText(), "");
}

// A descriptor that cannot be written loses the text and nothing else; errno, where the socket services
// keep a failed call's code, is as it was.
TEST_F(OutputStream, DescriptorThatCannotBeWrittenIsHarmless)
{
    const int readOnly = open(path_, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(readOnly, 0);
    const int closed = open(path_, O_WRONLY | O_CLOEXEC);
    close(closed);
    for (int bad : {readOnly, closed}) {
        frame::BindOutput(bad);
        errno = ECONNRESET;
        frame::Print("%s\n", std::string(2 * kBufferSize, 'r').c_str());
        frame::FlushOutput();
        EXPECT_EQ(errno, ECONNRESET);
    }
    close(readOnly);
    EXPECT_EQ(FileText(), "");
    frame::BindOutput(file_);
    frame::Print("still %d\n", 1);
    frame::FlushOutput();
    EXPECT_EQ(FileText(), "still 1\n");
}

// Written to a pipe whose reader has gone, with SIGPIPE's default action (which ends the process), with
// a handler of the application's, and with a SIGPIPE of the application's pending already: the text is
// lost, the process lives, the handler never runs and the pending signal stays pending.
std::atomic<int> pipeSignals{0};

void CountPipeSignal(int) { ++pipeSignals; }

int BrokenPipe()
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return -1;
    }
    close(ends[0]);
    return ends[1];
}

bool IsPipeSignalPending()
{
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
}

TEST(OutputToBrokenPipe, ProcessLivesWithTheDefaultAction)
{
    EXPECT_EXIT(
        {
            signal(SIGPIPE, SIG_DFL);
            frame::BindOutput(BrokenPipe());
            for (int i = 0; i < 100; ++i) {
                frame::Print("\nReply from %s: bytes=%d time=%ldms TTL=%d", "127.0.0.1", 32, 0L, 64);
            }
            _exit(IsPipeSignalPending() ? 3 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(OutputToBrokenPipe, ApplicationsHandlerAndPendingSignalAreUntouched)
{
    struct sigaction count { };
    count.sa_handler = CountPipeSignal;
    struct sigaction previous { };
    ASSERT_EQ(sigaction(SIGPIPE, &count, &previous), 0);
    const int broken = BrokenPipe();
    ASSERT_GE(broken, 0);
    frame::BindOutput(broken);
    pipeSignals = 0;
    frame::Print("lost %d\n", 1);
    EXPECT_EQ(pipeSignals.load(), 0);
    EXPECT_FALSE(IsPipeSignalPending());

    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &before);
    pthread_kill(pthread_self(), SIGPIPE);
    frame::Print("lost %d\n", 2);
    EXPECT_TRUE(IsPipeSignalPending()) << "the application's own SIGPIPE was taken";
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    EXPECT_EQ(pipeSignals.load(), 1);

    frame::BindOutput(frame::device::kNone);
    close(broken);
    sigaction(SIGPIPE, &previous, nullptr);
}

// The stream learns what its descriptor is and writes a file without holding SIGPIPE; the application
// may put a pipe whose reader has gone at that number at any time, also after a socket's: still no
// SIGPIPE.
int BrokenStreamSocket()
{
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        return -1;
    }
    close(ends[0]);
    return ends[1];
}

int LivePipeWriter()
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return -1;
    }
    return ends[1]; // its reader stays open (and leaks) until the test's child exits
}

struct DescriptorSwap {
    const char* name;
    int (*first)();
};

std::ostream& operator<<(std::ostream& out, const DescriptorSwap& swap) { return out << swap.name; }

class OutputToBrokenDescriptor : public ::testing::TestWithParam<DescriptorSwap> { };

TEST_P(OutputToBrokenDescriptor, NoSignalAfterTheDescriptorChanged)
{
    EXPECT_EXIT(
        {
            signal(SIGPIPE, SIG_DFL);
            const int descriptor = GetParam().first();
            frame::BindOutput(descriptor);
            for (int i = 0; i < 100; ++i) {
                frame::Print("\nReply from %s: bytes=%d time=%ldms TTL=%d", "127.0.0.1", 32, 0L, 64);
            }
            dup2(BrokenPipe(), descriptor);
            for (int i = 0; i < 100; ++i) {
                frame::Print("lost %d\n", i);
            }
            _exit(IsPipeSignalPending() ? 3 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Descriptors, OutputToBrokenDescriptor,
    ::testing::Values(DescriptorSwap{"File", [] { return open("/dev/null", O_WRONLY | O_CLOEXEC); }},
        DescriptorSwap{"BrokenSocket", BrokenStreamSocket}, DescriptorSwap{"LivePipe", LivePipeWriter},
        DescriptorSwap{"BrokenPipe", BrokenPipe}),
    [](const auto& info) { return std::string(info.param.name); });

// A printer blocked in its write to a full pipe is hit by a signal whose handler does not ask for
// restarts: with nothing written yet the write fails with EINTR and is resumed; with part of the message
// in the pipe it returns short and the rest follows. Either way the reader gets the whole message once.
std::atomic<int> interruptions{0};

void CountInterruption(int) { ++interruptions; }

struct InterruptedWrite {
    const char* name;
    bool pipeFullBefore;
    size_t messageSize;
};

std::ostream& operator<<(std::ostream& out, const InterruptedWrite& write) { return out << write.name; }

class OutputInterrupted : public ::testing::TestWithParam<InterruptedWrite> { };

// A message whose every 64-byte stretch differs from the others: `first`, then a running count.
std::string Patterned(size_t size, char first)
{
    std::string text(1, first);
    for (unsigned i = 0; text.size() < size; ++i) {
        text += std::to_string(i) + ",";
    }
    text.resize(size);
    return text;
}

void FillPipe(int writer, std::string& filled)
{
    fcntl(writer, F_SETFL, fcntl(writer, F_GETFL) | O_NONBLOCK);
    const std::string chunk(512, 'f');
    while (write(writer, chunk.data(), chunk.size()) > 0) {
        filled += chunk;
    }
    fcntl(writer, F_SETFL, fcntl(writer, F_GETFL) & ~O_NONBLOCK);
}

TEST_P(OutputInterrupted, WriteIsResumedAndContinued)
{
    struct sigaction count { };
    count.sa_handler = CountInterruption;
    struct sigaction previous { };
    ASSERT_EQ(sigaction(SIGUSR1, &count, &previous), 0);
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    ASSERT_GT(fcntl(ends[1], F_SETPIPE_SZ, 4096), 0);
    std::string expected;
    if (GetParam().pipeFullBefore) {
        FillPipe(ends[1], expected);
    }
    // Patterned, so that a write continued from the message's start instead of where it stopped shows.
    const std::string message = Patterned(GetParam().messageSize, 'm');
    expected += message;
    frame::BindOutput(ends[1]);
    interruptions = 0;

    std::thread printer([&message] { frame::Print("%s", message.c_str()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    pthread_kill(printer.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::string arrived;
    while (arrived.size() < expected.size()) {
        const std::string more = Available(ends[0]);
        if (more.empty()) {
            break;
        }
        arrived += more;
    }
    printer.join();
    arrived += Available(ends[0]);
    EXPECT_EQ(interruptions.load(), 1);
    EXPECT_EQ(arrived.size(), expected.size());
    EXPECT_TRUE(arrived == expected);

    frame::BindOutput(frame::device::kNone);
    close(ends[0]);
    close(ends[1]);
    sigaction(SIGUSR1, &previous, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Signal, OutputInterrupted,
    ::testing::Values(InterruptedWrite{"NothingWrittenYet", true, 100},
        InterruptedWrite{"PartWritten", false, 2 * kBufferSize}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace

namespace {

// A pipe of one page, read slowly by a thread of the test's own: writers find it full again and again.
class SlowPipe {
public:
    explicit SlowPipe(bool nonBlockingWriter)
    {
        int ends[2] = {-1, -1};
        EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
        reader_ = ends[0];
        writer_ = ends[1];
        EXPECT_GT(fcntl(writer_, F_SETPIPE_SZ, 4096), 0);
        if (nonBlockingWriter) {
            fcntl(writer_, F_SETFL, fcntl(writer_, F_GETFL) | O_NONBLOCK);
        }
        thread_ = std::thread([this] { Read(); });
    }
    ~SlowPipe()
    {
        if (thread_.joinable()) {
            Finish();
        }
    }
    SlowPipe(const SlowPipe&) = delete;
    SlowPipe& operator=(const SlowPipe&) = delete;

    int Writer() const { return writer_; }

    // Everything written, once the writer's end is closed.
    std::string Finish()
    {
        close(writer_);
        thread_.join();
        close(reader_);
        return text_;
    }

private:
    void Read()
    {
        char chunk[512];
        for (ssize_t got; (got = read(reader_, chunk, sizeof chunk)) > 0;) {
            text_.append(chunk, static_cast<size_t>(got));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

    int reader_ = -1;
    int writer_ = -1;
    std::string text_;
    std::thread thread_;
};

// An event loop makes its standard output non-blocking: a full pipe is waited for, and every message
// arrives whole and in order, short ones and ones longer than the pipe.
TEST(OutputToNonBlockingPipe, EveryMessageArrivesWhole)
{
    SlowPipe pipe(true);
    frame::BindOutput(pipe.Writer());
    std::string expected;
    for (int i = 0; i < 200; ++i) {
        const std::string message =
            Patterned(i % 10 == 0 ? 3 * kBufferSize : 60, static_cast<char>('a' + i % 26));
        frame::Print("%s\n", message.c_str());
        expected += message + "\n";
    }
    frame::BindOutput(frame::device::kNone);
    const std::string arrived = pipe.Finish();
    EXPECT_EQ(arrived.size(), expected.size());
    EXPECT_TRUE(arrived == expected);
}

// Two threads print long messages of their own into a small pipe that is read slowly, so that the
// system splits every write: each message still arrives in one piece.
TEST(OutputFromThreads, LongMessagesIntoSlowPipeStayContiguous)
{
    constexpr int kMessagesEach = 12;
    SlowPipe pipe(false);
    frame::BindOutput(pipe.Writer());
    const std::string messages[2] = {
        Patterned(3 * kBufferSize, 'A') + "\n", Patterned(2 * kBufferSize + 7, 'B') + "\n"};
    std::vector<std::thread> printers;
    for (const std::string& message : messages) {
        printers.emplace_back([&message] {
            for (int i = 0; i < kMessagesEach; ++i) {
                frame::Print("%s", message.c_str());
            }
        });
    }
    for (auto& printer : printers) {
        printer.join();
    }
    frame::BindOutput(frame::device::kNone);
    const std::string arrived = pipe.Finish();
    int seen[2] = {};
    for (size_t at = 0; at < arrived.size();) {
        const int which = arrived[at] == 'A' ? 0 : 1;
        ASSERT_EQ(arrived.compare(at, messages[which].size(), messages[which]), 0) << "at byte " << at;
        at += messages[which].size();
        ++seen[which];
    }
    EXPECT_EQ(seen[0], kMessagesEach);
    EXPECT_EQ(seen[1], kMessagesEach);
}

} // namespace
