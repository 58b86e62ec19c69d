// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

// concurrent MODE THREADS SECONDS: MODE "library" (QBL_Connect and QBL_Disconnect) or "raw" (the bench's
// own probe and connect); reports "connects=N failures=F seconds=S" on stderr. The probe's lines go to
// stdout, which the runner discards.
#include "concurrent.h"

#include "Vantoril.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool library = true;
int port = 0;
double deadline = 0;
std::atomic<long> connects{0};
std::atomic<long> failures{0};

void Connect(int)
{
    while (concurrent::Seconds() < deadline) {
        bool connected;
        if (library) {
            const int handle = QBL_Connect("127.0.0.1", port);
            connected = handle != 0 && QBL_Disconnect(handle) == 0;
        } else {
            connected = concurrent::RawProbeAndConnect(port);
        }
        ++(connected ? connects : failures);
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4 || (std::strcmp(argv[1], "library") != 0 && std::strcmp(argv[1], "raw") != 0)) {
        std::fprintf(stderr, "usage: concurrent library|raw THREADS SECONDS\n");
        return 2;
    }
    library = std::strcmp(argv[1], "library") == 0;
    const int threads = std::atoi(argv[2]);
    const double seconds = std::atof(argv[3]);
    port = concurrent::StartListener();
    if (!concurrent::StartSockets() || port == 0 || threads < 1 || seconds <= 0) {
        std::fprintf(stderr, "concurrent: no listener or no sockets\n");
        return 1;
    }
    const double start = concurrent::Seconds();
    deadline = start + seconds;
    concurrent::OnThreads(threads, Connect);
    std::fprintf(stderr, "connects=%ld failures=%ld seconds=%.3f\n", connects.load(), failures.load(),
        concurrent::Seconds() - start);
    return 0;
}
