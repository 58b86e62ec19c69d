// Runs the library's probe against real Winsock: probe_host HOST [PROBES]. Its standard output carries
// the probe's lines exactly as the library writes them; the exit code is the last probe's result.
#include "frame/output.h"
#include "net/net.h"
#include "probe/probe.h"

#include <cstdlib>

namespace {

constexpr int kUsage = 2;
constexpr int kNoStartup = 3;
constexpr WORD kProbeVersion = 0x0101;

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        return kUsage;
    }
    const int probes = argc > 2 ? std::atoi(argv[2]) : 1;
    frame::BindStandardOutput();
    WSADATA data;
    if (net::Startup(kProbeVersion, &data) != 0) {
        return kNoStartup;
    }
    int result = 0;
    for (int i = 0; i < probes; ++i) {
        result = ProbeHost(argv[1]);
    }
    net::Cleanup();
    frame::FlushOutput();
    return result;
}
