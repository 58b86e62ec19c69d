// The output stream on POSIX: a line feed stays one byte, buffering by device kind (a terminal gets each
// message at once, files and pipes a full buffer at a time), writes that fail and change nothing, and the
// release at unload that does not wait for a thread holding the lock.
#include "frame/output.h"
#include "whole_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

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

TEST_F(OutputStream, FileGathersAFullBufferBeforeWriting)
{
    frame::BindOutput(file_);
    const std::string almostFull(kBufferSize - 1, 'x');
    frame::Print("%s", almostFull.c_str());
    EXPECT_EQ(FileText(), "");
    frame::Print("\n%s", std::string(99, 'y').c_str());
    EXPECT_EQ(FileText(), almostFull + "\n");
    frame::FlushOutput();
    EXPECT_EQ(FileText(), almostFull + "\n" + std::string(99, 'y'));
}

TEST_F(OutputStream, PipeGathersLikeAFile)
{
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    frame::BindOutput(ends[1]);
    frame::Print("one line\n");
    EXPECT_EQ(Available(ends[0]), "");
    frame::FlushOutput();
    EXPECT_EQ(Available(ends[0]), "one line\n");
    frame::BindOutput(frame::device::kNone);
    close(ends[0]);
    close(ends[1]);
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

TEST_F(OutputStream, UnbindAtUnloadWritesOutAndDiscardsWhatFollows)
{
    frame::BindOutput(file_);
    frame::Print("last words\n");
    frame::ReleaseOutputWithoutWaiting();
    EXPECT_EQ(FileText(), "last words\n");
    frame::Print("after unload\n");
    frame::FlushOutput();
    EXPECT_EQ(FileText(), "last words\n");
}

// At exit another thread may be inside Print with the lock held. Here the printer is parked in a signal
// handler in the middle of its write to a full pipe; the release must write out and return meanwhile.
sem_t parked;

void Park(int) { sem_wait(&parked); }

TEST(OutputAtUnload, ReleaseReturnsWhileAThreadHoldsTheLock)
{
    ASSERT_EQ(sem_init(&parked, 0, 0), 0);
    struct sigaction park { };
    park.sa_handler = Park;
    park.sa_flags = SA_RESTART;
    ASSERT_EQ(sigaction(SIGUSR1, &park, nullptr), 0);
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    fcntl(ends[1], F_SETPIPE_SZ, 4096);
    frame::BindOutput(ends[1]);

    // Nobody reads yet, so the printer blocks in a write with the lock held; then it is parked.
    std::thread printer([] { frame::Print("%s\n", std::string(64 * 1024, 'x').c_str()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    pthread_kill(printer.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::thread drain([reader = ends[0]] {
        char chunk[4096];
        while (read(reader, chunk, sizeof chunk) > 0) { }
    });

    auto released = std::async(std::launch::async, [] { frame::ReleaseOutputWithoutWaiting(); });
    EXPECT_EQ(released.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    sem_post(&parked);
    released.get();
    printer.join();
    close(ends[1]);
    drain.join();
    close(ends[0]);
    sem_destroy(&parked);
}

} // namespace
