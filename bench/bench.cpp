// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

// Vantoril against raw Winsock, measured in one run on the same loopback connections. Each row runs
// pairs of steps, one raw and one through the DLL, alternating which goes first, so that drift of the
// machine cancels out; a row reports the medians of both, the median of the rounds' ratios and the
// DLL's extra nanoseconds per call, and its raw-against-raw control. The table goes to stderr, because
// every QBL_Connect lets the probe print its lines on stdout.
#include "Vantoril.h"
#include "measure.h"

#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <functional>
#include <string>
#include <vector>

namespace bench {

double Seconds()
{
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart) / static_cast<double>(frequency.QuadPart);
}

std::string LastErrorText() { return "WSA error " + std::to_string(WSAGetLastError()); }

// For the kernel's calls, whose code GetLastError gives.
void CheckSystem(bool ok, const char* what)
{
    if (!ok) {
        throw Failure{std::string(what) + " failed (error " + std::to_string(GetLastError()) + ")"};
    }
}

} // namespace bench

namespace {

using namespace bench;

constexpr int kHeapRunCalls = 2000;
constexpr int kHeapRunConnects = 20;
constexpr int kHeapControlBlocks = 100;

// ---- raw Winsock loops, the same algorithm as the library's ----

bool RawSendAll(SOCKET s, const char* data, int length)
{
    while (length > 0) {
        const int sent = send(s, data, length, 0);
        if (sent <= 0) {
            return false;
        }
        data += sent;
        length -= sent;
    }
    return true;
}

bool RawRecvAll(SOCKET s, char* buffer, int length)
{
    while (length > 0) {
        const int received = recv(s, buffer, length, 0);
        if (received <= 0) {
            return false;
        }
        buffer += received;
        length -= received;
    }
    return true;
}

// ---- loopback endpoints ----

SOCKET Listen(int* port)
{
    const SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    Check(listener != INVALID_SOCKET, "socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = inet_addr("127.0.0.1");
    int length = sizeof address;
    Check(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "bind");
    Check(listen(listener, 64) == 0, "listen");
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    *port = ntohs(address.sin_port);
    return listener;
}

// The socket that a handle names: sign-extended, as the library widens it.
SOCKET SocketOf(int handle) { return static_cast<SOCKET>(static_cast<intptr_t>(handle)); }

// A connection whose far end the bench's main thread holds itself: for rows in which all data fits
// the socket buffers, so that no second thread takes part.
struct LocalPair {
    int handle;  // through QBL_Connect
    SOCKET peer; // the accepted end
};

LocalPair OpenLocalPair()
{
    int port;
    const SOCKET listener = Listen(&port);
    const int handle = ConnectThroughLibrary(port);
    const SOCKET peer = accept(listener, nullptr, nullptr);
    Check(peer != INVALID_SOCKET, "accept");
    closesocket(listener);
    const DWORD bound = kReceiveBoundMs;
    setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&bound), sizeof bound);
    // The far end sends small messages back to back: without this, Nagle waits for the delayed ACK.
    const BOOL noDelay = TRUE;
    setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
    return {handle, peer};
}

void CloseLocalPair(const LocalPair& pair)
{
    QBL_Disconnect(pair.handle);
    closesocket(pair.peer);
}

// ---- echo peer thread: reads one whole message, then sends it back ----

struct EchoPeer {
    SOCKET listener;
    int messageSize;
};

DWORD WINAPI RunEchoPeer(void* argument)
{
    const auto* peer = static_cast<EchoPeer*>(argument);
    const SOCKET s = accept(peer->listener, nullptr, nullptr);
    std::vector<char> message(peer->messageSize);
    while (RawRecvAll(s, message.data(), peer->messageSize) &&
        RawSendAll(s, message.data(), peer->messageSize)) { }
    closesocket(s);
    return 0;
}

void BenchBulk(int messageSize, const char* label)
{
    EchoPeer peer{INVALID_SOCKET, messageSize};
    int port;
    peer.listener = Listen(&port);
    const HANDLE thread = CreateThread(nullptr, 0, RunEchoPeer, &peer, 0, nullptr);
    try {
        const int handle = ConnectThroughLibrary(port);
        const auto s = SocketOf(handle);
        PrintEchoRows(handle, messageSize, label, [s](const char* out, char* in, int size) {
            return RawSendAll(s, out, size) && RawRecvAll(s, in, size);
        });
        QBL_Disconnect(handle);
    } catch (const Failure& failure) {
        PrintNotMeasured(std::string("echo ") + label, failure);
    }
    closesocket(peer.listener); // wakes the peer if no connection came
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
}

// ---- per-call overhead: small messages on a local pair, all data fitting the socket buffers ----

void DrainExactly(SOCKET s, int length)
{
    static char sink[2 * kCallsPerBatch * kSmallMessage];
    Check(RawRecvAll(s, sink, length), "drain");
}

void FillExactly(SOCKET s, int length)
{
    static char source[2 * kCallsPerBatch * kSmallMessage];
    Check(RawSendAll(s, source, length), "fill");
}

void SetBlockingWithBound(SOCKET s)
{
    u_long blocking = 0;
    ioctlsocket(s, FIONBIO, &blocking);
    const DWORD bound = kReceiveBoundMs;
    Check(setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&bound), sizeof bound) == 0,
        "setsockopt");
}

// The raw calls of each row: the Winsock calls that the DLL's functions make.
struct RawCalls {
    SOCKET s;
    void Send(char* message) const { Check(send(s, message, kSmallMessage, 0) == kSmallMessage, "send"); }
    void Recv(char* message) const { Check(recv(s, message, kSmallMessage, 0) == kSmallMessage, "recv"); }
    void RecvExact(char* message) const { Check(RawRecvAll(s, message, kSmallMessage), "recv"); }
    void SetTimeout() const { SetBlockingWithBound(s); }
};

void BenchCalls()
{
    try {
        const LocalPair pair = OpenLocalPair();
        constexpr int pairBytes = 2 * kCallsPerBatch * kSmallMessage;
        PrintCallRows(
            pair.handle, RawCalls{SocketOf(pair.handle)}, [&pair] { DrainExactly(pair.peer, pairBytes); },
            [&pair] { FillExactly(pair.peer, pairBytes); });
        CloseLocalPair(pair);
    } catch (const Failure& failure) {
        PrintNotMeasured("per-call rows", failure);
    }
}

// ---- connect and disconnect: the difference is the probe ----

// The far end of the connect rows lives in a process of its own: without a start-up held by the bench,
// the last WSACleanup of each cycle closes every socket of the bench's process, a listener included.
// Usage of that process: vantoril_bench acceptor PARENT_PID; it prints its port on stdout, then accepts
// and closes connections until the bench ends.
DWORD WINAPI EndWithParent(void* parent)
{
    WaitForSingleObject(parent, INFINITE);
    ExitProcess(0);
}

int RunAcceptor(DWORD parentId)
{
    const HANDLE parent = OpenProcess(SYNCHRONIZE, FALSE, parentId);
    if (parent == nullptr) {
        return 1;
    }
    CloseHandle(CreateThread(nullptr, 0, EndWithParent, parent, 0, nullptr));
    WSADATA data;
    if (WSAStartup(0x0202, &data) != 0) {
        return 1;
    }
    int port = 0;
    SOCKET listener = INVALID_SOCKET;
    try {
        listener = Listen(&port);
    } catch (const Failure&) {
        port = 0; // the bench reads a port of 0 as the acceptor's failure
    }
    char line[16];
    const int length = std::snprintf(line, sizeof line, "%d\n", port);
    DWORD written;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, length, &written, nullptr);
    for (;;) {
        const SOCKET s = accept(listener, nullptr, nullptr);
        if (s == INVALID_SOCKET) {
            return 1;
        }
        closesocket(s);
    }
}

std::string OwnPath()
{
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    return std::string(path, length);
}

// Starts this program again with `arguments`; `output`, when given, receives its standard output.
HANDLE StartSelf(const std::string& arguments, DWORD flags, HANDLE output)
{
    std::string command = "\"" + OwnPath() + "\" " + arguments;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    if (output != nullptr) {
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = output;
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    }
    PROCESS_INFORMATION child{};
    CheckSystem(CreateProcessA(nullptr, command.data(), nullptr, nullptr, output != nullptr, flags, nullptr,
                    nullptr, &startup, &child) != 0,
        "CreateProcess");
    CloseHandle(child.hThread);
    return child.hProcess;
}

struct AcceptorProcess {
    HANDLE process;
    int port;
};

AcceptorProcess StartAcceptor()
{
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE reader, writer;
    CheckSystem(CreatePipe(&reader, &writer, &inheritable, 0) != 0, "CreatePipe");
    SetHandleInformation(reader, HANDLE_FLAG_INHERIT, 0);
    const HANDLE process = StartSelf("acceptor " + std::to_string(GetCurrentProcessId()), 0, writer);
    CloseHandle(writer);
    std::string line;
    char c;
    DWORD got;
    while (line.size() < 16 && ReadFile(reader, &c, 1, &got, nullptr) && got == 1 && c != '\n') {
        line += c;
    }
    CloseHandle(reader);
    const int port = std::atoi(line.c_str());
    if (port <= 0) {
        TerminateProcess(process, 1);
        CloseHandle(process);
        throw Failure{"the acceptor process's listener (it gave no port)"};
    }
    return {process, port};
}

void RawConnectCycle(int port)
{
    WSADATA data;
    const int started = WSAStartup(0x0202, &data);
    if (started != 0) {
        throw Failure{"WSAStartup failed (" + std::to_string(started) + ")"};
    }
    const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<u_short>(port));
    to.sin_addr.s_addr = inet_addr("127.0.0.1");
    const bool connected = connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    const std::string error = LastErrorText();
    closesocket(s);
    WSACleanup();
    if (!connected) {
        throw Failure{"connect failed (" + error + ")"};
    }
}

void PrintConnectRowsOf(const std::string& row, int port)
{
    PrintConnectRows(
        row, [port] { RawConnectCycle(port); }, [port] { LibraryConnectCycle(port); });
}

// The connect row in a process of its own whose standard output is a new console, where the library
// writes each probe message at once. Usage: vantoril_bench connect-in-console PORT RESULT; the table's
// lines (the row and its control) go to the file RESULT.
int RunConnectInConsole(int port, const char* resultPath)
{
    FILE* result = std::fopen(resultPath, "w");
    if (result == nullptr) {
        return 1;
    }
    if (GetFileType(GetStdHandle(STD_OUTPUT_HANDLE)) != FILE_TYPE_CHAR) {
        std::fprintf(result, "  output to a console                not measured: the child had no console\n");
        std::fclose(result);
        return 1;
    }
    // The table's lines go to the result file: this process's stderr is its console.
    std::fflush(stderr);
    const int saved = _dup(2);
    _dup2(_fileno(result), 2);
    WSADATA data;
    if (WSAStartup(0x0202, &data) == 0) {
        PrintConnectRowsOf("  output to a console", port);
        WSACleanup();
    } else {
        std::fprintf(stderr, "  output to a console                not measured: WSAStartup failed\n");
    }
    std::fflush(stderr);
    _dup2(saved, 2);
    std::fclose(result);
    return 0;
}

void BenchConnectInConsole(int port)
{
    char directory[MAX_PATH], path[MAX_PATH];
    GetTempPathA(sizeof directory, directory);
    GetTempFileNameA(directory, "vtb", 0, path);
    try {
        const HANDLE child = StartSelf(
            "connect-in-console " + std::to_string(port) + " \"" + path + "\"", CREATE_NEW_CONSOLE, nullptr);
        const bool ended = WaitForSingleObject(child, 300000) == WAIT_OBJECT_0;
        if (!ended) {
            TerminateProcess(child, 1);
        }
        CloseHandle(child);
        if (!ended) {
            throw Failure{"the console child (it did not end within 300 s)"};
        }
        FILE* result = std::fopen(path, "r");
        if (result == nullptr) {
            throw Failure{"the console child (it left no result)"};
        }
        char line[256];
        while (std::fgets(line, sizeof line, result) != nullptr) {
            std::fputs(line, stderr);
        }
        std::fclose(result);
    } catch (const Failure& failure) {
        PrintNotMeasured("  output to a console", failure);
    }
    DeleteFileA(path);
}

// What a start-up held by the application saves: the library's connect cycle with one held against the
// same cycle with none, step against step as in Interleave. Taking and releasing the hold is not timed.
// Called with no start-up held; yields the median saving and its quartiles, in per cent. The control
// holds none on either side.
Comparison CompareHolding(int port, bool control)
{
    auto held = [port, control] {
        WSADATA data;
        if (!control) {
            Check(WSAStartup(0x0202, &data) == 0, "WSAStartup");
        }
        const double time = TimeOf([port] { LibraryConnectCycle(port); });
        if (!control) {
            WSACleanup();
        }
        return time;
    };
    auto unheld = [port] { return TimeOf([port] { LibraryConnectCycle(port); }); };
    const int pairs = std::max(1, static_cast<int>(kRoundSeconds / (held() + unheld())));
    std::vector<double> savings;
    for (int round = 0; round < kConnectRounds; ++round) {
        double heldTime = 0, unheldTime = 0;
        for (int pair = 0; pair < pairs; ++pair) {
            if ((round + pair) % 2 == 0) {
                heldTime += held();
                unheldTime += unheld();
            } else {
                unheldTime += unheld();
                heldTime += held();
            }
        }
        savings.push_back(100.0 * (1.0 - heldTime / unheldTime));
    }
    return {0, 0, Median(savings), Quantile(savings, 0.25), Quantile(savings, 0.75), 0, 0, 0};
}

void PrintHoldingSaving(int port)
{
    for (const bool control : {false, true}) {
        try {
            const Comparison saving = CompareHolding(port, control);
            std::fprintf(stderr, "  %s %.0f %% of a Vantoril cycle (quartiles %.0f-%.0f %%)\n",
                control ? "  control: none held on either side saves"
                        : "a start-up held for the application's life saves",
                saving.ratio, saving.ratioLow, saving.ratioHigh);
        } catch (const Failure& failure) {
            PrintNotMeasured(control ? "    control of the saving" : "  saving of a held start-up", failure);
        }
    }
}

// Connect cycles with the probe's output on a file (as run-bench runs the bench) and a start-up held by
// the bench; then with the output on a console; then with no start-up held, so that every last
// WSACleanup takes Winsock down.
void BenchConnect()
{
    AcceptorProcess acceptor{};
    try {
        acceptor = StartAcceptor();
    } catch (const Failure& failure) {
        PrintNotMeasured("connect rows", failure);
        return;
    }
    PrintConnectRowsOf("connect+disconnect (cycle)", acceptor.port);
    BenchConnectInConsole(acceptor.port);

    WSACleanup(); // the bench's own start-up, taken in main
    PrintConnectRowsOf("  no start-up held by the bench", acceptor.port);
    PrintHoldingSaving(acceptor.port);
    WSADATA data;
    WSAStartup(0x0202, &data);
    TerminateProcess(acceptor.process, 0);
    CloseHandle(acceptor.process);
}

// ---- size, imports and heap ----

struct HeapUse {
    long long blocks;
    long long bytes;
};

// Busy blocks of every heap of the process. No allocation of its own while it walks.
HeapUse MeasureHeaps()
{
    HANDLE heaps[256];
    const DWORD count = std::min<DWORD>(GetProcessHeaps(256, heaps), 256);
    HeapUse use{0, 0};
    for (DWORD i = 0; i < count; ++i) {
        if (!HeapLock(heaps[i])) {
            continue;
        }
        PROCESS_HEAP_ENTRY entry;
        entry.lpData = nullptr;
        while (HeapWalk(heaps[i], &entry)) {
            if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) {
                ++use.blocks;
                use.bytes += entry.cbData;
            }
        }
        HeapUnlock(heaps[i]);
    }
    return use;
}

HeapUse HeapGrowthOf(const std::function<void()>& run)
{
    const HeapUse before = MeasureHeaps();
    run();
    const HeapUse after = MeasureHeaps();
    return {after.blocks - before.blocks, after.bytes - before.bytes};
}

void PrintHeapRow(const char* run, const HeapUse& growth)
{
    std::fprintf(
        stderr, "  heap growth over %-44s %+6lld blocks %+9lld bytes\n", run, growth.blocks, growth.bytes);
}

// Small transfers on a local pair, in this thread only: no other thread allocates meanwhile.
void RunTransfers(const LocalPair& pair, bool throughDll)
{
    const auto s = SocketOf(pair.handle);
    char message[kSmallMessage] = {};
    for (int i = 0; i < kHeapRunCalls; ++i) {
        if (throughDll) {
            int size = kSmallMessage;
            QBL_SetTimeout(pair.handle, kReceiveBoundMs);
            QBL_Send(pair.handle, message, kSmallMessage);
            RawRecvAll(pair.peer, message, kSmallMessage);
            RawSendAll(pair.peer, message, kSmallMessage);
            QBL_Recv(pair.handle, message, &size);
            RawSendAll(pair.peer, message, kSmallMessage);
            QBL_RecvExpectSizeData(pair.handle, message, kSmallMessage);
        } else {
            u_long blocking = 0;
            const DWORD bound = kReceiveBoundMs;
            ioctlsocket(s, FIONBIO, &blocking);
            setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&bound), sizeof bound);
            RawSendAll(s, message, kSmallMessage);
            RawRecvAll(pair.peer, message, kSmallMessage);
            RawSendAll(pair.peer, message, kSmallMessage);
            recv(s, message, kSmallMessage, 0);
            RawSendAll(pair.peer, message, kSmallMessage);
            RawRecvAll(s, message, kSmallMessage);
        }
    }
}

// Connect cycles against a listener whose backlog takes them; accepted ends are closed afterwards.
void RunConnects(SOCKET listener, int port, bool throughDll)
{
    for (int i = 0; i < kHeapRunConnects; ++i) {
        if (throughDll) {
            LibraryConnectCycle(port);
        } else {
            RawConnectCycle(port);
        }
        const SOCKET accepted = accept(listener, nullptr, nullptr);
        closesocket(accepted);
    }
}

bool NamesAnAllocator(const char* name)
{
    return std::strstr(name, "Alloc") || std::strstr(name, "Heap") || std::strstr(name, "malloc");
}

void ReportImports(HMODULE module)
{
    const auto* base = reinterpret_cast<const BYTE*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    int functions = 0;
    std::string modules, allocators;
    for (auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress);
         d->Name != 0; ++d) {
        modules += std::string(modules.empty() ? "" : " ") + reinterpret_cast<const char*>(base + d->Name);
        const DWORD names = d->OriginalFirstThunk ? d->OriginalFirstThunk : d->FirstThunk;
        for (auto* t = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + names); t->u1.AddressOfData;
             ++t, ++functions) {
            if (IMAGE_SNAP_BY_ORDINAL(t->u1.Ordinal)) {
                continue;
            }
            const char* name =
                reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + t->u1.AddressOfData)->Name;
            if (NamesAnAllocator(name)) {
                allocators += std::string(" ") + name;
            }
        }
    }
    std::fprintf(stderr, "  imports: %d functions from %s; allocators among them:%s\n", functions,
        modules.c_str(), allocators.empty() ? " none" : allocators.c_str());
    std::fprintf(stderr, "  image: SizeOfImage %lu bytes\n",
        static_cast<unsigned long>(nt->OptionalHeader.SizeOfImage));
}

void ReportFileSize(HMODULE module)
{
    char path[MAX_PATH];
    GetModuleFileNameA(module, path, sizeof path);
    WIN32_FILE_ATTRIBUTE_DATA attributes;
    if (GetFileAttributesExA(path, GetFileExInfoStandard, &attributes)) {
        std::fprintf(stderr, "  Vantoril.dll: %lu bytes on disk\n",
            static_cast<unsigned long>(attributes.nFileSizeLow));
    }
}

void BenchFootprint()
{
    const HMODULE module = GetModuleHandleA("Vantoril.dll");
    std::fprintf(stderr, "\nfootprint\n");
    ReportFileSize(module);
    ReportImports(module);

    const LocalPair pair = OpenLocalPair();
    int port;
    const SOCKET listener = Listen(&port);
    // One of each first: Wine's own per-thread buffers (the probe's host lookup) are made once.
    RunTransfers(pair, true);
    RunTransfers(pair, false);
    RunConnects(listener, port, true);
    RunConnects(listener, port, false);

    PrintHeapRow("a run of no calls", HeapGrowthOf([] {}));
    // The control: the walk sees small blocks, so a zero below means none were left behind.
    void* blocks[kHeapControlBlocks];
    PrintHeapRow("100 HeapAlloc(16) (control)", HeapGrowthOf([&] {
        for (void*& block : blocks) {
            block = HeapAlloc(GetProcessHeap(), 0, kSmallMessage);
        }
    }));
    for (void* block : blocks) {
        HeapFree(GetProcessHeap(), 0, block);
    }
    char run[96];
    std::snprintf(run, sizeof run, "%d raw transfer rounds", kHeapRunCalls);
    PrintHeapRow(run, HeapGrowthOf([&] { RunTransfers(pair, false); }));
    std::snprintf(run, sizeof run, "%d Vantoril transfer rounds", kHeapRunCalls);
    PrintHeapRow(run, HeapGrowthOf([&] { RunTransfers(pair, true); }));
    std::snprintf(run, sizeof run, "%d raw connect cycles", kHeapRunConnects);
    PrintHeapRow(run, HeapGrowthOf([&] { RunConnects(listener, port, false); }));
    std::snprintf(run, sizeof run, "%d QBL_Connect+QBL_Disconnect", kHeapRunConnects);
    PrintHeapRow(run, HeapGrowthOf([&] { RunConnects(listener, port, true); }));
    closesocket(listener);
    CloseLocalPair(pair);
}

void PrintWineVersion()
{
    using WineVersion = const char*(CDECL*)();
    const auto version = reinterpret_cast<WineVersion>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version")));
    // Each architecture's bench runs against the raw Winsock of its own architecture.
    std::fprintf(stderr, "Wine %s, %d-bit process and DLL\n", version ? version() : "(not Wine)",
        static_cast<int>(sizeof(void*) * 8));
}

} // namespace

// Runs the sections named on the command line (bulk, calls, connect, footprint), or all of them.
int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "acceptor") == 0) {
        return RunAcceptor(static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10)));
    }
    if (argc == 4 && std::strcmp(argv[1], "connect-in-console") == 0) {
        return RunConnectInConsole(std::atoi(argv[2]), argv[3]);
    }
    auto wanted = [argc, argv](const char* section) { return Wanted(argc, argv, section); };
    // The bench's own start-up keeps Winsock started across all rows, raw and DLL alike.
    WSADATA data;
    if (WSAStartup(0x0202, &data) != 0) {
        std::fprintf(stderr, "bench: WSAStartup failed\n");
        return 1;
    }
    PrintWineVersion();
    PrintHeader();
    if (wanted("bulk")) {
        RunSection("echo", [] {
            BenchBulk(64, "64 B");
            BenchBulk(4 << 10, "4 KiB");
            BenchBulk(64 << 10, "64 KiB");
            BenchBulk(1 << 20, "1 MiB");
        });
    }
    if (wanted("calls")) {
        RunSection("per-call", BenchCalls);
    }
    if (wanted("connect")) {
        RunSection("connect", BenchConnect);
    }
    if (wanted("footprint")) {
        RunSection("footprint", BenchFootprint);
    }
    WSACleanup();
    return unmeasuredRows == 0 ? 0 : 1;
}
