// Child program of the output channel tests: loads the library, lets the probe print, then gives up
// its standard output (closes the handle, or frees its console), so that the system may hand that
// handle value to the next object. It makes that object a TCP connection to the echo peer, lets the
// probe print many more times, unloads the library, and reports whether any of the library's text
// came back over the connection.
//
// Usage: dll_closed_output_child close|free-console PEER_PORT CLOSED_PORT REPORT
// The report reads "reused=R leaked=N": R is 1 when the connection's socket took the value that
// standard output had, N the number of bytes that the peer echoed before the test's own marker.
#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kProbesAfterward = 50; // more than the library's 4096-byte buffer holds
constexpr int kSocketsAtMost = 64;
constexpr DWORD kReceiveBoundMs = 10000;
constexpr int kEchoedAtMost = 1 << 20;
constexpr char kMarker[] = "<end of the child's own bytes>";

using Connect = int(WINAPI*)(const char*, int);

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

} // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        return 2;
    }
    const bool freeConsole = std::strcmp(argv[1], "free-console") == 0;
    const int peerPort = std::atoi(argv[2]);
    const int closedPort = std::atoi(argv[3]);

    HMODULE library = LoadLibraryA("Vantoril.dll");
    const auto connectThroughLibrary = library == nullptr
        ? nullptr
        : reinterpret_cast<Connect>(reinterpret_cast<void*>(GetProcAddress(library, "_QBL_Connect@8")));
    if (connectThroughLibrary == nullptr) {
        return 3;
    }
    connectThroughLibrary("127.0.0.1", closedPort);

    const HANDLE standardOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    if (freeConsole) {
        FreeConsole();
    } else {
        CloseHandle(standardOutput);
    }

    WSADATA data;
    if (WSAStartup(0x0202, &data) != 0) {
        return 4;
    }
    bool reused = false;
    const SOCKET connection = SocketWithValue(standardOutput, &reused);
    if (connection == INVALID_SOCKET || !ConnectEcho(connection, peerPort)) {
        return 5;
    }
    for (int i = 0; i < kProbesAfterward; ++i) {
        connectThroughLibrary("127.0.0.1", closedPort);
    }
    FreeLibrary(library);
    const int leaked = LeakedBytes(connection);
    closesocket(connection);
    WSACleanup();

    FILE* report = std::fopen(argv[4], "wb");
    if (report == nullptr) {
        return 6;
    }
    std::fprintf(report, "reused=%d leaked=%d\n", reused ? 1 : 0, leaked);
    std::fclose(report);
    return 0;
}
