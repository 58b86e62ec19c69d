// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

// Where the shared object's text goes, as QBL_SetOutput chooses it, with real probes of 127.0.0.1: a
// pipe, nowhere, standard output again, a descriptor that is not open (refused, nothing changed), a
// chosen descriptor that the application closes at once (the library keeps its own), the
// choice changed while other threads probe (every message whole, and all of it in one place), and a
// non-blocking standard output that fills.
#include "Vantoril.h"
#include "dll_test.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

// The probe's messages of one connect to 127.0.0.1, as root or through a ping socket; or the refusal of
// both sockets, after which the connection goes on.
const char* const kMessage = "\nPinging 127\\.0\\.0\\.1 with 32 bytes of data:\n"
                             "|\nReply from 127\\.0\\.0\\.1: bytes=32 time=\\d+ms TTL=64"
                             "|\nRequest time out|\n|socket\\(\\) error:13\n";

// Message by message, so that a long text needs no deep recursion in the matcher.
bool IsWholeMessages(const std::string& text)
{
    const std::regex message(kMessage);
    for (auto at = text.begin(); at != text.end();) {
        std::smatch found;
        if (!std::regex_search(at, text.end(), found, message, std::regex_constants::match_continuous) ||
            found.length(0) == 0) {
            return false;
        }
        at += found.length(0);
    }
    return true;
}

// The lines of one connect to 127.0.0.1: a reply, or the refusal of both sockets.
const char* const kOneProbe =
    "(\nPinging 127\\.0\\.0\\.1 with 32 bytes of data:\n"
    "\nReply from 127\\.0\\.0\\.1: bytes=32 time=\\d+ms TTL=64\n|socket\\(\\) error:13\n)";

bool IsProbes(const std::string& text, int count)
{
    return std::regex_match(text, std::regex(std::string(kOneProbe) + "{" + std::to_string(count) + "}"));
}

bool IsOneProbe(const std::string& text) { return IsProbes(text, 1); }

bool ConnectAndDisconnect()
{
    const int handle = QBL_Connect("127.0.0.1", dlltest::PeerPort());
    return handle > 0 && QBL_Disconnect(handle) == 0;
}

// A pipe whose reader end is drained by the test; both ends closed at the end.
class Pipe {
public:
    Pipe()
    {
        int ends[2] = {-1, -1};
        EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
        reader_ = ends[0];
        writer_ = ends[1];
    }
    ~Pipe()
    {
        close(reader_);
        close(writer_);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    int Writer() const { return writer_; }

    // What the pipe holds now, waiting `firstMs` for the first byte.
    std::string Drain(int firstMs = 0) const
    {
        std::string text;
        pollfd wait{reader_, POLLIN, 0};
        char chunk[4096];
        while (poll(&wait, 1, text.empty() ? firstMs : 0) > 0) {
            const ssize_t got = read(reader_, chunk, sizeof chunk);
            if (got <= 0) {
                break;
            }
            text.append(chunk, static_cast<size_t>(got));
        }
        return text;
    }

private:
    int reader_ = -1;
    int writer_ = -1;
};

// Puts a pipe at descriptor 1 for the life of the object, so that a test sees what goes to standard
// output; the test framework's own text waits in stdio's buffer meanwhile.
class StandardOutputCaught {
public:
    StandardOutputCaught()
    {
        std::fflush(stdout);
        saved_ = dup(1);
        dup2(pipe_.Writer(), 1);
    }
    ~StandardOutputCaught()
    {
        std::fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
    }
    StandardOutputCaught(const StandardOutputCaught&) = delete;
    StandardOutputCaught& operator=(const StandardOutputCaught&) = delete;

    std::string Drain(int firstMs = 0) const { return pipe_.Drain(firstMs); }

private:
    Pipe pipe_;
    int saved_ = -1;
};

class OutputChoice : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(QBL_SetOutput(1), 1); }
};

TEST_F(OutputChoice, PipeThenNowhereThenStandardOutputAgain)
{
    StandardOutputCaught standard;
    Pipe chosen;

    ASSERT_EQ(QBL_SetOutput(chosen.Writer()), 1);
    ASSERT_TRUE(ConnectAndDisconnect());
    EXPECT_TRUE(IsOneProbe(chosen.Drain(1000)));
    EXPECT_EQ(standard.Drain(), "");

    ASSERT_EQ(QBL_SetOutput(-1), 1);
    ASSERT_TRUE(ConnectAndDisconnect());
    EXPECT_EQ(chosen.Drain(100), "");
    EXPECT_EQ(standard.Drain(100), "");

    ASSERT_EQ(QBL_SetOutput(1), 1);
    ASSERT_TRUE(ConnectAndDisconnect());
    EXPECT_TRUE(IsOneProbe(standard.Drain(1000)));
    EXPECT_EQ(chosen.Drain(100), "");
}

// A number that names no open descriptor is refused and the text keeps going where it went; the chosen
// descriptor is still open afterwards (the library never closes it).
TEST_F(OutputChoice, DescriptorNotOpenIsRefusedAndChangesNothing)
{
    Pipe chosen;
    ASSERT_EQ(QBL_SetOutput(chosen.Writer()), 1);
    const int closed = dup(0);
    ASSERT_GE(closed, 0);
    close(closed);
    for (const int bad : {closed, -2, 1 << 20}) {
        errno = 0;
        EXPECT_EQ(QBL_SetOutput(bad), 0) << bad;
        EXPECT_EQ(errno, EBADF) << bad;
    }
    ASSERT_TRUE(ConnectAndDisconnect());
    EXPECT_TRUE(IsOneProbe(chosen.Drain(1000)));
    EXPECT_EQ(QBL_SetOutput(1), 1);
    EXPECT_NE(fcntl(chosen.Writer(), F_GETFD), -1);
}

// The application closes the descriptor it chose at once: the system gives its number to the next
// connection, whose peer must still receive the application's bytes alone, while every line keeps
// going to the file first chosen.
TEST_F(OutputChoice, ChosenDescriptorClosedAtOnceStaysTheLibrarys)
{
    char path[] = "/tmp/vantoril-output-XXXXXX";
    const int file = mkstemp(path);
    ASSERT_GE(file, 0);
    ASSERT_EQ(QBL_SetOutput(file), 1);
    ASSERT_EQ(close(file), 0);

    const int connection = QBL_Connect("127.0.0.1", dlltest::PeerPort());
    ASSERT_GT(connection, 0);
    const std::string sent = "ECHO\nthe application's own bytes";
    ASSERT_EQ(QBL_Send(connection, sent.data(), static_cast<int>(sent.size())), 1);
    // A second connect prints its lines while the first is open.
    ASSERT_TRUE(ConnectAndDisconnect());
    ASSERT_EQ(QBL_SetTimeout(connection, 500), 1);
    std::string echoed;
    char chunk[256];
    for (int size = sizeof chunk; echoed.size() < sent.size() + 256;) {
        size = sizeof chunk;
        if (QBL_Recv(connection, chunk, &size) != 1 || size == 0) {
            break;
        }
        echoed.append(chunk, static_cast<size_t>(size));
    }
    EXPECT_EQ(QBL_Disconnect(connection), 0);
    EXPECT_EQ(QBL_SetOutput(1), 1);

    EXPECT_EQ(echoed, sent.substr(5)) << "the peer received more than the application sent";
    std::FILE* lines = std::fopen(path, "r");
    ASSERT_NE(lines, nullptr);
    std::string text;
    for (int c; (c = std::fgetc(lines)) != EOF;) {
        text += static_cast<char>(c);
    }
    std::fclose(lines);
    unlink(path);
    EXPECT_TRUE(IsOneProbe(text.substr(0, text.size() / 2)) && IsOneProbe(text.substr(text.size() / 2)))
        << text;
}

// Probing threads while another moves the output between two pipes and nowhere: each pipe holds only
// whole messages, so none was split between them. The readers drain as the threads go, so that no write
// waits long on a full pipe. The chooser starts first, and the probers go on (within a bound) until both
// pipes have had text, however the threads happen to be scheduled (under an emulator on two CPUs, say).
TEST_F(OutputChoice, ChangedWhileOtherThreadsProbe)
{
    constexpr int kProbers = 4;
    constexpr int kConnectsEach = 25;
    constexpr int kConnectsAtMost = 1000;
    Pipe first;
    Pipe second;
    std::atomic<bool> done{false};
    std::atomic<size_t> firstBytes{0};
    std::atomic<size_t> secondBytes{0};
    std::string firstText;
    std::string secondText;
    auto drainInto = [&](Pipe& pipe, std::string& text, std::atomic<size_t>& bytes) {
        while (!done) {
            const std::string got = pipe.Drain(10);
            text += got;
            bytes += got.size();
        }
    };
    std::thread firstReader([&] { drainInto(first, firstText, firstBytes); });
    std::thread secondReader([&] { drainInto(second, secondText, secondBytes); });
    std::atomic<bool> probing{true};
    std::atomic<bool> chosen{false};
    std::thread chooser([&] {
        const int choices[] = {first.Writer(), second.Writer(), -1};
        for (unsigned i = 0; probing && i < 1000000; ++i) {
            QBL_SetOutput(choices[i % 3]);
            chosen = true;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    while (!chosen) {
        std::this_thread::yield();
    }
    std::atomic<int> attempted{0};
    std::atomic<int> connected{0};
    std::vector<std::thread> probers;
    for (int t = 0; t < kProbers; ++t) {
        probers.emplace_back([&] {
            for (int i = 0; i < kConnectsAtMost && (i < kConnectsEach || firstBytes == 0 || secondBytes == 0);
                 ++i) {
                ++attempted;
                connected += ConnectAndDisconnect() ? 1 : 0;
            }
        });
    }
    for (auto& prober : probers) {
        prober.join();
    }
    probing = false;
    chooser.join();
    ASSERT_EQ(QBL_SetOutput(1), 1);
    done = true;
    firstReader.join();
    secondReader.join();
    firstText += first.Drain();
    secondText += second.Drain();

    EXPECT_EQ(connected.load(), attempted.load());
    EXPECT_FALSE(firstText.empty());
    EXPECT_FALSE(secondText.empty());
    EXPECT_TRUE(IsWholeMessages(firstText)) << firstText;
    EXPECT_TRUE(IsWholeMessages(secondText)) << secondText;
}

// An event loop makes its standard output non-blocking; the pipe is small and read slowly, so that it
// fills again and again: every probe's lines arrive, whole and in order.
TEST_F(OutputChoice, NonBlockingStandardOutputThatFills)
{
    constexpr int kConnects = 150;
    StandardOutputCaught standard;
    ASSERT_GT(fcntl(1, F_SETPIPE_SZ, 4096), 0);
    fcntl(1, F_SETFL, fcntl(1, F_GETFL) | O_NONBLOCK);
    std::atomic<bool> done{false};
    std::string arrived;
    std::thread reader([&] {
        while (!done) {
            arrived += standard.Drain(10);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    int connected = 0;
    for (int i = 0; i < kConnects; ++i) {
        connected += ConnectAndDisconnect() ? 1 : 0;
    }
    done = true;
    reader.join();
    arrived += standard.Drain();
    fcntl(1, F_SETFL, fcntl(1, F_GETFL) & ~O_NONBLOCK);

    EXPECT_EQ(connected, kConnects);
    int probes = 0;
    const std::regex probe("\nPinging 127\\.0\\.0\\.1 with 32 bytes of data:\n"
                           "\nReply from 127\\.0\\.0\\.1: bytes=32 time=\\d+ms TTL=64\n"
                           "|socket\\(\\) error:13\n");
    for (auto at = arrived.cbegin(); at != arrived.cend(); ++probes) {
        std::smatch found;
        ASSERT_TRUE(
            std::regex_search(at, arrived.cend(), found, probe, std::regex_constants::match_continuous))
            << "probe " << probes << " at byte " << (at - arrived.cbegin());
        at += found.length(0);
    }
    EXPECT_EQ(probes, kConnects);
}

} // namespace
