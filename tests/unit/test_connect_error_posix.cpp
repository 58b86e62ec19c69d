// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

// The error code that QBL_Connect leaves when it returns 0, on the scripted fake: a refusal's own, or the
// TCP step's code, whatever the clean-up after it does to the error slot.
#include "Vantoril.h"
#include "captured_output.h"
#include "fake_net.h"
#include "probe/echo.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

constexpr SOCKET kProbeSocket = 100;
constexpr int kClobbered = 77777; // what every clean-up call leaves in the error slot

struct ErrorCase {
    const char* name;
    const char* host = "127.0.0.1";
    int probeSocketError = 0; // the probe's socket fails with this code
    bool probeCloseFails = false;
    DWORD replyAfterMs = 0;    // every request answered after this long; 0: the host is silent
    int streamSocketError = 0; // the stream socket fails with this code
    int connectError = 0;      // connect fails with this code
    int result = 0;
    int error; // the error slot at return
};

std::ostream& operator<<(std::ostream& out, const ErrorCase& c) { return out << c.name; }

const ErrorCase kCases[] = {
    {.name = "NullHost", .host = nullptr, .error = fake::RefusalError(net::Refusal::NullHost)},
    {.name = "HostNotFound", .host = "no.such.host", .error = fake::RefusalError(net::Refusal::HostNotFound)},
    {.name = "ProbeSocketFails",
        .probeSocketError = WSAEMFILE,
        .error = fake::RefusalError(net::Refusal::ProbeSocket)},
    {.name = "ProbeSocketCloseFails",
        .probeCloseFails = true,
        .error = fake::RefusalError(net::Refusal::ProbeSocket)},
    {.name = "SlowHost", .replyAfterMs = 1500, .error = fake::RefusalError(net::Refusal::SlowHost)},
    {.name = "ConnectRefused", .connectError = WSAECONNREFUSED, .error = WSAECONNREFUSED},
    {.name = "ConnectTimesOutAfterAFastReply",
        .replyAfterMs = 20,
        .connectError = WSAETIMEDOUT,
        .error = WSAETIMEDOUT},
    // A probe that the system refuses its socket passes; the TCP step's code is the one left.
    {.name = "RefusedProbeSocketThenConnectUnreachable",
        .probeSocketError = WSAEACCES,
        .connectError = WSAEHOSTUNREACH,
        .error = WSAEHOSTUNREACH},
    {.name = "StreamSocketFails", .streamSocketError = WSAEMFILE, .error = WSAEMFILE},
};

// The host's echo reply to the request just sent: the request with type 0, its checksum made right.
std::vector<unsigned char> ReplyTo(const std::vector<unsigned char>& request)
{
    std::vector<unsigned char> datagram(20, 0);
    datagram[0] = 0x45;
    datagram[8] = 64;
    datagram[9] = IPPROTO_ICMP;
    datagram.insert(datagram.end(), request.begin(), request.end());
    unsigned char* icmp = datagram.data() + 20;
    icmp[0] = 0;
    icmp[2] = icmp[3] = 0;
    const unsigned short checksum = InternetChecksum(icmp, static_cast<int>(request.size()));
    std::memcpy(icmp + 2, &checksum, 2);
    return datagram;
}

class ConnectErrorTest : public ::testing::TestWithParam<ErrorCase> {
protected:
    void SetUp() override
    {
        fake::Reset();
        const ErrorCase& c = GetParam();
        fake::net.openSocket = [c](int, int type, int) {
            const int error = type == SOCK_RAW ? c.probeSocketError : c.streamSocketError;
            fake::net.lastError = error;
            return error != 0 ? INVALID_SOCKET : type == SOCK_RAW ? kProbeSocket : kProbeSocket + 1;
        };
        fake::net.closeSocket = [c](SOCKET socket) {
            const bool fails = socket == kProbeSocket && c.probeCloseFails;
            fake::net.lastError = fails ? WSAENOTSOCK : kClobbered;
            return fails ? SOCKET_ERROR : 0;
        };
        fake::net.cleanup = [] {
            fake::net.lastError = kClobbered;
            return 0;
        };
        fake::net.connect = [c](SOCKET, const sockaddr_in&) {
            fake::net.lastError = c.connectError;
            return c.connectError != 0 ? SOCKET_ERROR : 0;
        };
        fake::net.sendTo = [this](SOCKET, const unsigned char* data, int length, const sockaddr_in&) {
            request.assign(data, data + length);
            return length;
        };
        fake::net.waitReadable = [c](SOCKET, DWORD limitMs) {
            const bool answers = c.replyAfterMs != 0;
            fake::net.tick += answers ? c.replyAfterMs : limitMs;
            return answers ? 1 : 0;
        };
        fake::net.recvFrom = [this](SOCKET, char* buffer, int length, sockaddr_in* from, int*) {
            const std::vector<unsigned char> reply = ReplyTo(request);
            std::memcpy(buffer, reply.data(), std::min<size_t>(reply.size(), length));
            from->sin_family = AF_INET;
            from->sin_addr.s_addr = fake::net.inetAddr("127.0.0.1");
            return static_cast<int>(reply.size());
        };
    }

    std::vector<unsigned char> request;
};

TEST_P(ConnectErrorTest, LeavesItsCauseAsTheCallersError)
{
    const ErrorCase& c = GetParam();
    CapturedOutput output;

    const int result = QBL_Connect(c.host, 4000);

    EXPECT_EQ(result, c.result);
    EXPECT_EQ(fake::net.lastError, c.error);
    EXPECT_EQ(fake::net.startups, 0);
}

INSTANTIATE_TEST_SUITE_P(Causes, ConnectErrorTest, ::testing::ValuesIn(kCases),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
