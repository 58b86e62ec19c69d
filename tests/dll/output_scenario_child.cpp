// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

// Child program of the output channel tests: loads the library and plays one scenario around the
// probe's printing (QBL_Connect on a port of 127.0.0.1 where nothing listens: the probe prints, then
// the connection is refused).
//
// Usage: dll_output_scenario_child SCENARIO PEER_PORT CLOSED_PORT REPORT EVENT
//   close, free-console  one probe; standard output given up (its handle closed, or the console
//                        freed) so that the system may hand the handle's value to the next object,
//                        which is made a TCP connection to the echo peer; fifty more probes; unload.
//                        Report: "reused=R leaked=N", R 1 when the connection's socket took the value
//                        that standard output had, N the bytes echoed before the child's own marker.
//   thread               a probe, a thread started and ended, another probe, unload. Report: "unloaded=1".
//   exit                 three probes, then ExitProcess(kExitCode) with the library still loaded.
//   exit-in-message      a probe, then a thread probing until a write on the full standard output
//                        blocks it inside a message, holding the stream; the thread is ended
//                        (TerminateThread), EVENT is set, then ExitProcess(kExitCode). Report (before
//                        the exit): "stalled=1" when the thread was stalled rather than done.
#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr UINT kExitCode = 7;
constexpr int kProbesAfterward = 50; // more than the library's 4096-byte buffer holds
constexpr int kProbesUntilStalledAtMost = 100000;
constexpr DWORD kStalledAfterMs = 1000;
constexpr DWORD kPollMs = 50;
constexpr int kSocketsAtMost = 64;
constexpr DWORD kReceiveBoundMs = 10000;
constexpr size_t kEchoedAtMost = 1 << 20;
constexpr char kMarker[] = "<end of the child's own bytes>";

using Connect = int(WINAPI*)(const char*, int);

Connect connectThroughLibrary = nullptr;
int closedPort = 0;

void Probe() { connectThroughLibrary("127.0.0.1", closedPort); }

bool Report(const char* path, const std::string& text)
{
    FILE* report = std::fopen(path, "wb");
    if (report == nullptr) {
        return false;
    }
    std::fputs(text.c_str(), report);
    std::fclose(report);
    return true;
}

// ---- Standard output given up ----

// A socket that took the value `wanted`, when the system hands it out again within a few sockets;
// otherwise the first one made. The others are closed.
SOCKET SocketWithValue(HANDLE wanted, bool* reused)
{
    std::vector<SOCKET> others;
    SOCKET chosen = INVALID_SOCKET;
    for (int i = 0; i < kSocketsAtMost && chosen == INVALID_SOCKET; ++i) {
        const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (s == INVALID_SOCKET) {
            break;
        }
        if (reinterpret_cast<HANDLE>(s) == wanted) {
            chosen = s;
        } else {
            others.push_back(s);
        }
    }
    *reused = chosen != INVALID_SOCKET;
    if (chosen == INVALID_SOCKET && !others.empty()) {
        chosen = others.front();
        others.erase(others.begin());
    }
    for (SOCKET s : others) {
        closesocket(s);
    }
    return chosen;
}

bool ConnectEcho(SOCKET s, int port)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<u_short>(port));
    to.sin_addr.s_addr = inet_addr("127.0.0.1");
    if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        return false;
    }
    const DWORD bound = kReceiveBoundMs;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&bound), sizeof bound);
    return send(s, "ECHO\n", 5, 0) == 5;
}

// Sends the marker and reads the echo up to it: whatever comes before it was not sent by this program.
int LeakedBytes(SOCKET s)
{
    if (send(s, kMarker, sizeof kMarker - 1, 0) != sizeof kMarker - 1) {
        return -1;
    }
    std::string echoed;
    char chunk[4096];
    while (echoed.size() < kEchoedAtMost) {
        const size_t at = echoed.find(kMarker);
        if (at != std::string::npos) {
            return static_cast<int>(at);
        }
        const int got = recv(s, chunk, sizeof chunk, 0);
        if (got <= 0) {
            return -1;
        }
        echoed.append(chunk, got);
    }
    return -1;
}

int GiveUpStandardOutput(HMODULE library, bool freeConsole, int peerPort, const char* report)
{
    Probe();
    // Taken first, so that nothing but the socket is made between giving up the handle and the socket.
    WSADATA data;
    if (WSAStartup(0x0202, &data) != 0) {
        return 4;
    }
    const HANDLE standardOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    if (freeConsole) {
        FreeConsole();
    } else {
        CloseHandle(standardOutput);
    }
    bool reused = false;
    const SOCKET connection = SocketWithValue(standardOutput, &reused);
    if (connection == INVALID_SOCKET || !ConnectEcho(connection, peerPort)) {
        return 5;
    }
    for (int i = 0; i < kProbesAfterward; ++i) {
        Probe();
    }
    FreeLibrary(library);
    const int leaked = LeakedBytes(connection);
    closesocket(connection);
    WSACleanup();
    return Report(report, "reused=" + std::to_string(reused) + " leaked=" + std::to_string(leaked) + "\n")
        ? 0
        : 6;
}

// ---- Threads ----

DWORD WINAPI Nothing(void*) { return 0; }

int ThreadBetweenProbes(HMODULE library, const char* report)
{
    Probe();
    const HANDLE thread = CreateThread(nullptr, 0, Nothing, nullptr, 0, nullptr);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    Probe();
    const bool unloaded = FreeLibrary(library) != 0;
    return Report(report, "unloaded=" + std::to_string(unloaded) + "\n") ? 0 : 6;
}

// ---- The process ends with the library loaded ----

volatile LONG probesDone = 0;

DWORD WINAPI ProbeUntilStalled(void*)
{
    for (int i = 0; i < kProbesUntilStalledAtMost; ++i) {
        Probe();
        InterlockedIncrement(&probesDone);
    }
    return 0;
}

// True once the thread has made no progress for kStalledAfterMs: it is blocked in a write, since
// nobody reads standard output yet. False when it ends first.
bool Stalls(HANDLE thread)
{
    LONG seen = -1;
    for (DWORD still = 0; still < kStalledAfterMs; still += kPollMs) {
        if (WaitForSingleObject(thread, kPollMs) == WAIT_OBJECT_0) {
            return false;
        }
        const LONG now = InterlockedCompareExchange(&probesDone, 0, 0);
        if (now != seen) {
            seen = now;
            still = 0;
        }
    }
    return true;
}

int ExitInMessage(const char* report, const char* eventName)
{
    Probe();
    const HANDLE prober = CreateThread(nullptr, 0, ProbeUntilStalled, nullptr, 0, nullptr);
    const bool stalled = Stalls(prober);
    TerminateThread(prober, 1);
    WaitForSingleObject(prober, INFINITE);
    Report(report, "stalled=" + std::to_string(stalled) + "\n");
    const HANDLE event = OpenEventA(EVENT_MODIFY_STATE, FALSE, eventName);
    if (event != nullptr) {
        SetEvent(event);
    }
    ExitProcess(kExitCode);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 6) {
        return 2;
    }
    const std::string scenario = argv[1];
    const int peerPort = std::atoi(argv[2]);
    closedPort = std::atoi(argv[3]);
    const char* report = argv[4];

    HMODULE library = LoadLibraryA("Vantoril.dll");
    connectThroughLibrary = library == nullptr
        ? nullptr
        : reinterpret_cast<Connect>(reinterpret_cast<void*>(GetProcAddress(library, "_QBL_Connect@8")));
    if (connectThroughLibrary == nullptr) {
        return 3;
    }
    if (scenario == "close" || scenario == "free-console") {
        return GiveUpStandardOutput(library, scenario == "free-console", peerPort, report);
    }
    if (scenario == "thread") {
        return ThreadBetweenProbes(library, report);
    }
    if (scenario == "exit") {
        for (int i = 0; i < 3; ++i) {
            Probe();
        }
        ExitProcess(kExitCode);
    }
    if (scenario == "exit-in-message") {
        return ExitInMessage(report, argv[5]);
    }
    return 2;
}
