// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

// The transfer operations against a scripted socket: which socket calls they make, with what, and what
// they make of the answers. One table; each row is a call, a script and everything it must leave.
#include "Vantoril.h"
#include "fake_net.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <ostream>
#include <string>

namespace {

// Fills the buffer before each call so that a stray write shows. PatternByte first yields this
// same value at index 57 (57 * 31 + 7 = 1774, which is 238 modulo 256), so a row that filled that
// far could not tell that byte from an untouched one; the longest row fills 20.
constexpr unsigned char kUntouched = 0xEE;
// Send compares this for equality and replaces it with the offered length. Any other scripted
// number is returned as it stands, even a negative one or one above the offered length.
constexpr int kAll = 1 << 30; // a send that takes everything it is offered

// The multiplier is odd, so 256 consecutive positions give 256 different values and a byte that is
// skipped, repeated or misplaced is noticed. Position 0 gives 7, position 1 gives 38, and position
// 9 wraps from 286 to 30.
unsigned char PatternByte(int i) { return static_cast<unsigned char>(i * 31 + 7); }

// What the scripted peer has done by the time a receive is made.
struct Step {
    // The kinds differ in how long they last: kBytes stays until its count is used up, kClosed
    // stays for good, and kFails answers one receive and is gone.
    enum Kind { kBytes, kClosed, kFails } kind;
    // Recv lowers this as bytes are delivered, so it is what remains of the step; it means nothing
    // for the other two kinds.
    int count = 0;
};
// One receive never reaches into the next step, so splitting the bytes forces short receives:
// Bytes(4), Bytes(6) answers a request for 10 with 4, and the following request for 6 with 6.
Step Bytes(int count) { return {Step::kBytes, count}; }
constexpr Step kClosed{Step::kClosed};
constexpr Step kTimesOut{Step::kFails};

// The socket as the fake shows it: a stream of pattern bytes arriving step by step, and a send
// that takes what it is scripted to take.
struct World {
    std::deque<Step> peer;
    // Runs on across receives, so a later piece continues the pattern. The buffer matches
    // PatternByte(i) only if each piece was stored right behind the one before it.
    int streamPosition = 0;
    // One entry is used up per send that offers a length of zero or more; a send beyond the last
    // entry fails.
    std::deque<int> takes;
    std::vector<int> sendOffsets;
    // Send looks only at addresses inside this array, not at its bytes; it has to be at least as
    // long as the largest length a row sends, now 250.
    char data[256] = {};
    // Has no value of its own here: SetUp fills it with kUntouched.
    char buffer[64];
    // Passed by address to QBL_Recv: the row sets the wanted length before the call, and the test
    // reads back what the call left there.
    int size = 0;

    // Answers from the front step alone and returns at most that step's bytes. The fake's hook
    // leads here, so a return value or lastError set here is what the library sees.
    int Recv(char* into, int length)
    {
        // Winsock refuses a negative length with WSAEFAULT and touches nothing (measured under Wine).
        if (length < 0 || peer.empty()) {
            // A negative length is refused before the queue is looked at, so waiting bytes stay
            // waiting. An exhausted script counts as a time-out, so a receive too many fails
            // instead of looping on.
            fake::net.lastError = length < 0 ? WSAEFAULT : WSAETIMEDOUT;
            return SOCKET_ERROR;
        }
        // A reference, because the lowered count must stay in the queue for the next receive.
        Step& step = peer.front();
        if (step.kind == Step::kClosed) {
            // The step is not popped: a closed peer answers 0 to every further receive, so a
            // caller that keeps asking adds entries to the log.
            return 0;
        }
        if (step.kind == Step::kFails) {
            // Popped before returning, so the failure hits one receive and the next one sees the
            // following step.
            peer.pop_front();
            fake::net.lastError = WSAETIMEDOUT;
            return SOCKET_ERROR;
        }
        // With 20 bytes waiting and a length of 8 this takes 8 and leaves 12. A length of 0 takes
        // nothing and returns 0, the same answer a closed peer gives.
        const int taken = std::min(step.count, length);
        for (int i = 0; i < taken; ++i) {
            into[i] = static_cast<char>(PatternByte(streamPosition++));
        }
        step.count -= taken;
        // The step goes only once a receive has emptied it. A step scripted with a count of 0
        // would therefore stay in front and keep answering 0.
        if (step.count == 0 && taken > 0) {
            peer.pop_front();
        }
        return taken;
    }

    int Send(const char* from, int length)
    {
        // Recorded before the checks, so refused sends are listed too. The subtraction is only
        // valid for pointers into data, which every sending row passes.
        sendOffsets.push_back(static_cast<int>(from - data));
        // Winsock refuses a negative length with WSAEINVAL and sends nothing (measured under Wine).
        if (length < 0 || takes.empty()) {
            fake::net.lastError = WSAEINVAL;
            return SOCKET_ERROR;
        }
        // The scripted number is not limited to length: rows use 11 for an offer of 10, or -7, to
        // see how QBL_Send judges an impossible answer.
        const int taken = takes.front() == kAll ? length : takes.front();
        takes.pop_front();
        return taken;
    }

    // Counts undelivered bytes only; closed and failing steps add nothing. After 10 of Bytes(15)
    // are received, it returns 5.
    int StreamLeft() const
    {
        int left = 0;
        for (const Step& step : peer) {
            left += step.kind == Step::kBytes ? step.count : 0;
        }
        return left;
    }
};

// At namespace scope so that the capture-less hooks installed in SetUp can reach it. Each test
// starts by replacing it.
World world;

// Rows use designated initializers, which must follow the order of these members, so a new field
// has to be placed with that in mind. The result, the calls and the whole buffer are checked for
// every row; the last three fields only when a row sets them.
struct Case {
    // Becomes part of the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char* name;
    // A plain function pointer: a row's lambda cannot capture and gets its state through the World
    // argument.
    int (*call)(World&);
    std::vector<Step> peer = {};
    std::vector<int> takes = {};
    // Runs after SetUp, so a hook it sets replaces the default one.
    void (*script)() = nullptr; // any other scripting, e.g. a failing setsockopt
    int result = 1;
    // Compared even when left out: an empty list demands that no socket call was logged.
    std::vector<std::string> calls = {};
    int filled = 0;                     // pattern bytes at the buffer's start; the rest untouched
    std::optional<int> size = {};       // the size variable afterwards
    // An empty list means unchecked, not that no send happened; calls covers that.
    std::vector<int> sendOffsets = {};  // where in the data each send started
    std::optional<int> streamLeft = {}; // bytes the peer sent that are still waiting
};

// Lets GoogleTest print a failing row by name instead of as raw bytes.
std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.name; }

const Case kCases[] = {
    // QBL_SetTimeout
    {.name = "SetTimeoutMakesBlockingThenSetsReceiveTimeout",
        .call = [](World&) { return QBL_SetTimeout(7, 3000); },
        .calls = {"ioctlsocket(7,FIONBIO,0)", "setsockopt(7,SOL_SOCKET,SO_RCVTIMEO,3000,4)"}},
    {.name = "SetTimeoutIgnoresFailedModeChange",
        .call = [](World&) { return QBL_SetTimeout(7, 3000); },
        .script = [] { fake::net.ioctlSocket = [](SOCKET, long, u_long*) { return SOCKET_ERROR; }; },
        .calls = {"ioctlsocket(7,FIONBIO,0)", "setsockopt(7,SOL_SOCKET,SO_RCVTIMEO,3000,4)"}},
    {.name = "SetTimeoutFailsWithSetSockOpt",
        .call = [](World&) { return QBL_SetTimeout(7, 3000); },
        .script = [] { fake::net.setSockOpt = [](SOCKET, int, int, const char*, int) { return -1; }; },
        .result = 0,
        .calls = {"ioctlsocket(7,FIONBIO,0)", "setsockopt(7,SOL_SOCKET,SO_RCVTIMEO,3000,4)"}},
    {.name = "SetTimeoutOfZeroIsPassedAsZero",
        .call = [](World&) { return QBL_SetTimeout(7, 0); },
        .calls = {"ioctlsocket(7,FIONBIO,0)", "setsockopt(7,SOL_SOCKET,SO_RCVTIMEO,0,4)"}},
    {.name = "SetTimeoutPassesTheValueUnconverted",
        .call = [](World&) { return QBL_SetTimeout(7, 0xFFFFFFFFu); },
        .calls = {"ioctlsocket(7,FIONBIO,0)", "setsockopt(7,SOL_SOCKET,SO_RCVTIMEO,4294967295,4)"}},
    {.name = "SetTimeoutTakesAnySetSockOptResultButMinusOne",
        .call = [](World&) { return QBL_SetTimeout(7, 10); },
        .script = [] { fake::net.setSockOpt = [](SOCKET, int, int, const char*, int) { return 5; }; },
        .calls = {"ioctlsocket(7,FIONBIO,0)", "setsockopt(7,SOL_SOCKET,SO_RCVTIMEO,10,4)"}},

    // QBL_Send
    {.name = "SendOfZeroBytesMakesOneCall",
        .call = [](World& w) { return QBL_Send(7, w.data, 0); },
        .takes = {0},
        .calls = {"send(7,0,0)"},
        .sendOffsets = {0}},
    {.name = "SendOfZeroBytesFailsWithTheCall",
        .call = [](World& w) { return QBL_Send(7, w.data, 0); },
        .takes = {SOCKET_ERROR},
        .result = 0,
        .calls = {"send(7,0,0)"}},
    {.name = "SendAllAtOnce",
        .call = [](World& w) { return QBL_Send(7, w.data, 250); },
        .takes = {kAll},
        .calls = {"send(7,250,0)"},
        .sendOffsets = {0}},
    {.name = "SendContinuesAfterTheBytesTaken",
        .call = [](World& w) { return QBL_Send(7, w.data, 250); },
        .takes = {100, kAll},
        .calls = {"send(7,250,0)", "send(7,150,0)"},
        .sendOffsets = {0, 100}},
    {.name = "SendOffersEachByteOnce",
        .call = [](World& w) { return QBL_Send(7, w.data + 3, 5); },
        .takes = {1, 0, 2, 1, 1},
        .calls = {"send(7,5,0)", "send(7,4,0)", "send(7,4,0)", "send(7,2,0)", "send(7,1,0)"},
        .sendOffsets = {3, 4, 4, 6, 7}},
    {.name = "SendFailsWhenALaterCallFails",
        .call = [](World& w) { return QBL_Send(7, w.data, 250); },
        .takes = {100, SOCKET_ERROR},
        .result = 0,
        .calls = {"send(7,250,0)", "send(7,150,0)"},
        .sendOffsets = {0, 100}},
    {.name = "SendFailsOnAnyNegativeResult",
        .call = [](World& w) { return QBL_Send(7, w.data, 250); },
        .takes = {-7},
        .result = 0,
        .calls = {"send(7,250,0)"}},
    {.name = "SendFailsWhenMoreIsTakenThanOffered",
        .call = [](World& w) { return QBL_Send(7, w.data, 10); },
        .takes = {11},
        .result = 0,
        .calls = {"send(7,10,0)"}},
    {.name = "SendFailsWhenMoreIsTakenThanRemains",
        .call = [](World& w) { return QBL_Send(7, w.data, 250); },
        .takes = {100, 151},
        .result = 0,
        .calls = {"send(7,250,0)", "send(7,150,0)"}},
    {.name = "SendOfNegativeLengthFailsWithTheSocketCall",
        .call = [](World& w) { return QBL_Send(7, w.data, -5); },
        .result = 0,
        .calls = {"send(7,-5,0)"}},
    {.name = "SendPassesTheHandleUnchanged",
        .call = [](World& w) { return QBL_Send(-2, w.data, 1); },
        .takes = {kAll},
        // -2 sign-extended: all ones but the lowest bit, at the socket's full width.
        .calls = {"send(" + std::to_string(INVALID_SOCKET - 1) + ",1,0)"}},

    // QBL_Recv
    {.name = "RecvTakesWhatIsWaiting",
        .call =
            [](World& w) {
                w.size = 64;
                return QBL_Recv(7, w.buffer, &w.size);
            },
        .peer = {Bytes(20)},
        .calls = {"recv(7,64,0)"},
        .filled = 20,
        .size = 20},
    {.name = "RecvTakesNoMoreThanAsked",
        .call =
            [](World& w) {
                w.size = 8;
                return QBL_Recv(7, w.buffer, &w.size);
            },
        .peer = {Bytes(20)},
        .calls = {"recv(7,8,0)"},
        .filled = 8,
        .size = 8,
        .streamLeft = 12},
    {.name = "RecvFromClosedPeerSucceedsWithZero",
        .call =
            [](World& w) {
                // Starts at 64 so that the expected 0 must have been written by the call.
                w.size = 64;
                return QBL_Recv(7, w.buffer, &w.size);
            },
        .peer = {kClosed},
        .calls = {"recv(7,64,0)"},
        .size = 0},
    {.name = "RecvTimeOutFailsWithMinusOne",
        .call =
            [](World& w) {
                w.size = 64;
                return QBL_Recv(7, w.buffer, &w.size);
            },
        .peer = {kTimesOut},
        .result = 0,
        .calls = {"recv(7,64,0)"},
        .size = -1},
    {.name = "RecvWithNullBufferMakesNoCall",
        .call =
            [](World& w) {
                // Must still be 64 afterwards: the null buffer is refused before the size is
                // changed.
                w.size = 64;
                return QBL_Recv(7, nullptr, &w.size);
            },
        .peer = {Bytes(20)},
        .result = 0,
        .size = 64,
        .streamLeft = 20},
    {.name = "RecvWithNullSizeMakesNoCall",
        .call = [](World& w) { return QBL_Recv(7, w.buffer, nullptr); },
        .peer = {Bytes(20)},
        .result = 0,
        .streamLeft = 20},
    {.name = "RecvOfZeroBytesSucceeds",
        .call =
            [](World& w) {
                w.size = 0;
                return QBL_Recv(7, w.buffer, &w.size);
            },
        .peer = {Bytes(20)},
        .calls = {"recv(7,0,0)"},
        .size = 0,
        .streamLeft = 20},
    {.name = "RecvOfNegativeSizeFailsWithTheSocketCall",
        .call =
            [](World& w) {
                // The expected -1 differs from this -5, so the row tells a size set on failure
                // from one left alone.
                w.size = -5;
                return QBL_Recv(7, w.buffer, &w.size);
            },
        .peer = {Bytes(20)},
        .result = 0,
        .calls = {"recv(7,-5,0)"},
        .size = -1,
        .streamLeft = 20},

    // QBL_RecvExpectSizeData
    {.name = "ExpectAsksForWhatRemains",
        .call = [](World& w) { return QBL_RecvExpectSizeData(7, w.buffer, 10); },
        .peer = {Bytes(4), Bytes(6)},
        .calls = {"recv(7,10,0)", "recv(7,6,0)"},
        .filled = 10},
    {.name = "ExpectGathersManyPieces",
        .call = [](World& w) { return QBL_RecvExpectSizeData(7, w.buffer, 10); },
        .peer = {Bytes(3), Bytes(3), Bytes(1), Bytes(3)},
        .calls = {"recv(7,10,0)", "recv(7,7,0)", "recv(7,4,0)", "recv(7,3,0)"},
        .filled = 10},
    {.name = "ExpectLeavesWhatFollowsInTheStream",
        .call = [](World& w) { return QBL_RecvExpectSizeData(7, w.buffer, 10); },
        .peer = {Bytes(15)},
        .calls = {"recv(7,10,0)"},
        .filled = 10,
        .streamLeft = 5},
    {.name = "ExpectOfZeroMakesOneReceiveForZero",
        .call = [](World& w) { return QBL_RecvExpectSizeData(7, w.buffer, 0); },
        .peer = {Bytes(5)},
        .calls = {"recv(7,0,0)"},
        .streamLeft = 5},
    {.name = "ExpectOfZeroFailsWithTheReceive",
        .call = [](World& w) { return QBL_RecvExpectSizeData(7, w.buffer, 0); },
        .peer = {kTimesOut},
        .result = 0,
        .calls = {"recv(7,0,0)"}},
    {.name = "ExpectTimeOutKeepsWhatArrived",
        .call = [](World& w) { return QBL_RecvExpectSizeData(7, w.buffer, 10); },
        .peer = {Bytes(4), kTimesOut},
        .result = 0,
        .calls = {"recv(7,10,0)", "recv(7,6,0)"},
        .filled = 4},
    {.name = "ExpectFailsOnceWhenPeerClosesMidway",
        .call = [](World& w) { return QBL_RecvExpectSizeData(7, w.buffer, 10); },
        .peer = {Bytes(4), kClosed},
        .result = 0,
        .calls = {"recv(7,10,0)", "recv(7,6,0)"},
        .filled = 4},
    {.name = "ExpectFailsWhenPeerClosedBeforeAnything",
        .call = [](World& w) { return QBL_RecvExpectSizeData(7, w.buffer, 10); },
        .peer = {kClosed},
        .result = 0,
        .calls = {"recv(7,10,0)"}},
    {.name = "ExpectWithNullBufferMakesNoCall",
        .call = [](World&) { return QBL_RecvExpectSizeData(7, nullptr, 10); },
        .peer = {Bytes(10)},
        .result = 0,
        .streamLeft = 10},
    {.name = "ExpectOfNegativeCountFailsWithTheSocketCall",
        .call = [](World& w) { return QBL_RecvExpectSizeData(7, w.buffer, -5); },
        .peer = {Bytes(10)},
        .result = 0,
        .calls = {"recv(7,-5,0)"},
        .streamLeft = 10},
};

class Transfer : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        fake::Reset();
        // Drops the previous row's steps, offsets and stream position, so the pattern starts at 0
        // again.
        world = World{};
        // Has to follow the reset above, which would otherwise overwrite the fill.
        std::fill(std::begin(world.buffer), std::end(world.buffer), static_cast<char>(kUntouched));
        // The socket is ignored here; the handle is checked through the text of the logged calls.
        fake::net.recv = [](SOCKET, char* into, int length) { return world.Recv(into, length); };
        fake::net.send = [](SOCKET, const char* from, int length) { return world.Send(from, length); };
    }
};

TEST_P(Transfer, Case)
{
    const Case& c = GetParam();
    // Copied, because Recv uses the steps up while the row itself is constant.
    world.peer.assign(c.peer.begin(), c.peer.end());
    world.takes.assign(c.takes.begin(), c.takes.end());
    if (c.script != nullptr) {
        c.script();
    }

    // EXPECT rather than ASSERT, so that a wrong result still lets the log and buffer be compared.
    EXPECT_EQ(c.call(world), c.result);

    EXPECT_EQ(fake::net.log, c.calls);
    // Covers all 64 bytes, so writes beyond the filled part are caught. The ASSERT stops at the
    // first wrong byte rather than reporting each one.
    for (int i = 0; i < static_cast<int>(sizeof world.buffer); ++i) {
        const unsigned char expected = i < c.filled ? PatternByte(i) : kUntouched;
        ASSERT_EQ(static_cast<unsigned char>(world.buffer[i]), expected) << "buffer byte " << i;
    }
    if (c.size) {
        EXPECT_EQ(world.size, *c.size);
    }
    if (!c.sendOffsets.empty()) {
        EXPECT_EQ(world.sendOffsets, c.sendOffsets);
    }
    if (c.streamLeft) {
        EXPECT_EQ(world.StreamLeft(), *c.streamLeft);
    }
}

// The lambda names each test after its row instead of its index, so inserting a row does not
// rename the others.
INSTANTIATE_TEST_SUITE_P(Stream, Transfer, ::testing::ValuesIn(kCases),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
