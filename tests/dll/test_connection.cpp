// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

// QBL_Connect and QBL_Disconnect of the built DLL under Wine, against the scripted peer on 127.0.0.1.
// The program holds no Winsock start-up of its own, so WinsockStarted() shows exactly what the library
// holds.
#include "Vantoril.h"
#include "dll_test.h"
#include "whole_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using dlltest::ClosedPort;
using dlltest::PeerPort;
using dlltest::WinsockStarted;

constexpr unsigned kReceiveLimitMs = 5000;

// Makes the peer echo on this connection; later sends come back unchanged.
bool StartEcho(int handle) { return QBL_Send(handle, "ECHO\n", 5) == 1; }

// Sends the text and reads back as many bytes, each receive bounded so that a fault fails the test.
std::string RoundTrip(int handle, const std::string& text)
{
    if (QBL_SetTimeout(handle, kReceiveLimitMs) != 1 ||
        QBL_Send(handle, text.data(), static_cast<int>(text.size())) != 1) {
        return "(send failed)";
    }
    std::string back(text.size(), '\0');
    if (QBL_RecvExpectSizeData(handle, back.data(), static_cast<int>(back.size())) != 1) {
        return "(receive failed)";
    }
    return back;
}

// Runs one of the disabled tests below in a child process whose standard output is a file, and gives
// back what the child wrote there: the library's own lines included, written out when it unloaded.
std::string ChildOutput(const char* testName)
{
    char path[MAX_PATH];
    char directory[MAX_PATH];
    char self[MAX_PATH];
    GetTempPathA(sizeof directory, directory);
    GetTempFileNameA(directory, "vtc", 0, path);
    GetModuleFileNameA(nullptr, self, sizeof self);

    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE file = CreateFileA(
        path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, CREATE_ALWAYS, 0, nullptr);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = file;
    startup.hStdError = file;
    std::string command = std::string("\"") + self + "\" --gtest_also_run_disabled_tests " +
        "--gtest_filter=ConnectionChild.DISABLED_" + testName;
    PROCESS_INFORMATION child{};
    if (CreateProcessA(
            nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &child)) {
        WaitForSingleObject(child.hProcess, 60000);
        CloseHandle(child.hThread);
        CloseHandle(child.hProcess);
    }
    CloseHandle(file);

    const std::string text = ReadWholeFile(path);
    DeleteFileA(path);
    return text;
}

// "127.0.0.1" passed the probe when it was pinged (or, without rights for a raw socket, not judged).
bool ProbePassedFor127001(const std::string& output)
{
    const bool pinged = output.find("\r\nPinging 127.0.0.1 with 32 bytes of data:\r\n") != std::string::npos;
    const bool notJudged = output.find("socket() error:10013\r\n") != std::string::npos;
    return (pinged || notJudged) && output.find("Host not found") == std::string::npos;
}

class Connection : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(WinsockStarted()) << "a start-up was left from before"; }
};

TEST_F(Connection, ListenerGivesAHandleOnWhichTransfersWorkAtOnce)
{
    const int handle = QBL_Connect("127.0.0.1", PeerPort());
    ASSERT_NE(handle, 0);
    EXPECT_TRUE(WinsockStarted());

    // No call between connect and the first transfer: the socket is ready as it comes.
    const char text[] = "ECHO\nhello";
    ASSERT_EQ(QBL_Send(handle, text, 10), 1);
    char back[5] = {};
    ASSERT_EQ(QBL_RecvExpectSizeData(handle, back, 5), 1);
    EXPECT_EQ(std::string(back, 5), "hello");

    EXPECT_EQ(QBL_Disconnect(handle), 0);
    EXPECT_FALSE(WinsockStarted());
}

TEST_F(Connection, NoListenerGivesZeroAndHoldsNothing)
{
    EXPECT_EQ(QBL_Connect("127.0.0.1", ClosedPort()), 0);
    EXPECT_FALSE(WinsockStarted());
}

TEST_F(Connection, NullHostGivesZeroAndHoldsNothing)
{
    EXPECT_EQ(QBL_Connect(nullptr, PeerPort()), 0);
    EXPECT_FALSE(WinsockStarted());
}

TEST_F(Connection, NamePassesTheProbeButGivesZero)
{
    const std::string output = ChildOutput("ConnectToLocalhost");
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
    EXPECT_TRUE(ProbePassedFor127001(output)) << output;
}

TEST_F(Connection, PortBitsAbove16AreDropped)
{
    for (const int high : {0x10000, 0x7FFF0000, static_cast<int>(0xFFFF0000u)}) {
        const int handle = QBL_Connect("127.0.0.1", PeerPort() | high);
        ASSERT_NE(handle, 0) << std::hex << high;
        ASSERT_TRUE(StartEcho(handle));
        EXPECT_EQ(RoundTrip(handle, "low 16 bits"), "low 16 bits") << std::hex << high;
        EXPECT_EQ(QBL_Disconnect(handle), 0);
    }
    EXPECT_FALSE(WinsockStarted());
}

TEST_F(Connection, DisconnectingOneOfTwoLeavesTheOtherWorking)
{
    const int first = QBL_Connect("127.0.0.1", PeerPort());
    const int second = QBL_Connect("127.0.0.1", PeerPort());
    ASSERT_NE(first, 0);
    ASSERT_NE(second, 0);
    EXPECT_NE(first, second);
    ASSERT_TRUE(StartEcho(first));
    ASSERT_TRUE(StartEcho(second));

    EXPECT_EQ(QBL_Disconnect(first), 0);
    EXPECT_TRUE(WinsockStarted());
    EXPECT_EQ(RoundTrip(second, "still here"), "still here");

    // The last disconnect releases the last start-up.
    EXPECT_EQ(QBL_Disconnect(second), 0);
    EXPECT_FALSE(WinsockStarted());
}

TEST_F(Connection, StrayDisconnectsReleaseNothing)
{
    const int closed = QBL_Connect("127.0.0.1", PeerPort());
    const int open = QBL_Connect("127.0.0.1", PeerPort());
    ASSERT_NE(closed, 0);
    ASSERT_NE(open, 0);
    ASSERT_TRUE(StartEcho(open));
    ASSERT_EQ(QBL_Disconnect(closed), 0);

    for (const int stray : {0, -1, closed}) {
        EXPECT_EQ(QBL_Disconnect(stray), SOCKET_ERROR) << stray;
        EXPECT_TRUE(WinsockStarted()) << stray;
    }
    EXPECT_EQ(RoundTrip(open, "untouched"), "untouched");

    EXPECT_EQ(QBL_Disconnect(open), 0);
    EXPECT_FALSE(WinsockStarted());
}

// Run only by ChildOutput, in a process of its own.
TEST(ConnectionChild, DISABLED_ConnectToLocalhost)
{
    // The probe resolves the name; the TCP destination takes dotted addresses only.
    EXPECT_EQ(QBL_Connect("localhost", PeerPort()), 0);
    EXPECT_FALSE(WinsockStarted());
}

} // namespace
