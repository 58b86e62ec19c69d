// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

#include "fake_net.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace fake {

// Shares its name with the namespace of the services below, which therefore have to write
// fake::net to reach it.
Net net;

namespace {

// Declared apart from the definition because GCC takes the attribute only on a declaration; it
// makes the compiler check arguments from the second on against the format.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

std::string Format(const char* format, ...)
{
    // Longer lines are cut to 255 characters. Callers print names with %.200s, so "gethostbyname("
    // and its closing parenthesis still fit: 14 + 200 + 1 = 215.
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// Probes on several threads send at once, outside the library's lock: their lines take turns.
std::mutex logTurn;

void Log(std::string line)
{
    std::lock_guard<std::mutex> turn(logTurn);
    net.log.push_back(std::move(line));
}

// A socket at its full width, so that a value cut to 32 bits or widened wrongly shows in the log.
std::string Shown(SOCKET socket) { return std::to_string(socket); }

// Lives outside Net, so Reset has to set it back separately; the first default socket after that
// is again 100.
SOCKET nextSocket = 100;

} // namespace

std::string Dotted(in_addr address)
{
    // The address is in network order in memory, so reading it byte by byte gives the dotted order
    // whatever the machine's own byte order.
    const auto* b = reinterpret_cast<const unsigned char*>(&address);
    return Format("%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

void Reset()
{
    net = Net{};
    nextSocket = 100;
    net.startup = [](WORD version, WSADATA* data) {
        data->wVersion = version;
        data->wHighVersion = 0x0202;
        return 0;
    };
    net.cleanup = [] { return net.startups > 0 ? 0 : (net.lastError = WSANOTINITIALISED, SOCKET_ERROR); };
    net.openSocket = [](int, int, int) { return nextSocket++; };
    net.closeSocket = [](SOCKET) { return 0; };
    net.getHostByName = [](const char* name) { return HostEntry(name); };
    net.inetAddr = [](const char* text) {
        unsigned a, b, c, d;
        char tail;
        if (std::sscanf(text, "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4 || a > 255 || b > 255 || c > 255 ||
            d > 255) {
            return static_cast<unsigned long>(INADDR_NONE);
        }
        return static_cast<unsigned long>(a | b << 8 | c << 16 | d << 24);
    };
    net.connect = [](SOCKET, const sockaddr_in&) { return 0; };
    net.startConnect = [](SOCKET, const sockaddr_in&) { return ::net::kConnected; };
    // A host that never answers, as a switched-off one: the wait lasts its limit.
    net.waitConnected = [](SOCKET, DWORD limitMs) {
        net.tick += limitMs;
        return ::net::kConnectPending;
    };
    net.sendTo = [](SOCKET, const unsigned char*, int length, const sockaddr_in&) { return length; };
    // The default host never answers: the wait lasts its limit.
    net.waitReadable = [](SOCKET, DWORD limitMs) {
        net.tick += limitMs;
        return 0;
    };
    net.recvFrom = [](SOCKET, char*, int, sockaddr_in*, int*) {
        net.lastError = WSAECONNRESET;
        return SOCKET_ERROR;
    };
    net.ioctlSocket = [](SOCKET, long, u_long*) { return 0; };
    net.setSockOpt = [](SOCKET, int, int, const char*, int) { return 0; };
    net.send = [](SOCKET, const char*, int length) { return length; };
    net.recv = [](SOCKET, char*, int) { return 0; };
    net.tickCount = [] { return net.tick; };
}

std::vector<std::string> Calls(const std::string& prefix)
{
    std::vector<std::string> matching;
    for (const auto& line : net.log) {
        // The prefix should include the parenthesis where names overlap: "recv(" leaves out
        // recvfrom lines, "recv" does not.
        if (line.compare(0, prefix.size(), prefix) == 0) {
            matching.push_back(line);
        }
    }
    return matching;
}

// The result points into static storage that the next call overwrites, as with gethostbyname. It
// parses through the handler directly, so no inet_addr line appears in the log.
hostent* HostEntry(const char* dotted, const char* alsoDotted)
{
    static in_addr addresses[2];
    static char* list[3];
    static hostent entry;
    const unsigned long value = net.inetAddr(dotted);
    if (value == INADDR_NONE) {
        return nullptr;
    }
    addresses[0].s_addr = value;
    list[0] = reinterpret_cast<char*>(&addresses[0]);
    list[1] = nullptr;
    if (alsoDotted != nullptr) {
        addresses[1].s_addr = net.inetAddr(alsoDotted);
        list[1] = reinterpret_cast<char*>(&addresses[1]);
    }
    list[2] = nullptr;
    entry = hostent{};
    entry.h_addrtype = AF_INET;
    entry.h_length = 4;
    entry.h_addr_list = list;
    return &entry;
}

} // namespace fake

// The services, as the library's code sees them.
namespace net {

int Startup(WORD version, WSADATA* data)
{
    fake::Log(fake::Format("WSAStartup(0x%04x)", version));
    const int result = fake::net.startup(version, data);
    if (result == 0) {
        ++fake::net.startups;
    }
    return result;
}

int Cleanup()
{
    fake::Log("WSACleanup()");
    const int result = fake::net.cleanup();
    if (result == 0) {
        --fake::net.startups;
    }
    return result;
}

SOCKET OpenSocket(int family, int type, int protocol)
{
    fake::Log(fake::Format("socket(%d,%d,%d)", family, type, protocol));
    return fake::net.openSocket(family, type, protocol);
}

int CloseSocket(SOCKET socket)
{
    fake::Log(fake::Format("closesocket(%s)", fake::Shown(socket).c_str()));
    return fake::net.closeSocket(socket);
}

hostent* GetHostByName(const char* name)
{
    fake::Log(fake::Format("gethostbyname(%.200s)", name));
    return fake::net.getHostByName(name);
}

char* InetNtoa(in_addr address)
{
    static char text[16];
    const std::string dotted = fake::Dotted(address);
    std::snprintf(text, sizeof text, "%s", dotted.c_str());
    fake::Log("inet_ntoa(" + dotted + ")");
    return text;
}

unsigned long InetAddr(const char* text)
{
    fake::Log(fake::Format("inet_addr(%.200s)", text));
    return fake::net.inetAddr(text);
}

u_short Htons(u_short value)
{
    fake::Log(fake::Format("htons(%u)", value));
    // Swaps the bytes by hand: port 80, 0x0050, becomes 0x5000.
    return static_cast<u_short>(value << 8 | value >> 8);
}

int Connect(SOCKET socket, const sockaddr* address, int length)
{
    const auto& to = *reinterpret_cast<const sockaddr_in*>(address);
    // Undoes that swap, 0x5000 back to 80, without going through Htons, which would add a log
    // line.
    const unsigned port = (to.sin_port & 0xFF) << 8 | to.sin_port >> 8;
    fake::Log(fake::Format("connect(%s,%s:%u,%d)", fake::Shown(socket).c_str(),
        fake::Dotted(to.sin_addr).c_str(), port, length));
    return fake::net.connect(socket, to);
}

int StartConnect(SOCKET socket, const sockaddr* address, int length)
{
    const auto& to = *reinterpret_cast<const sockaddr_in*>(address);
    const unsigned port = (to.sin_port & 0xFF) << 8 | to.sin_port >> 8;
    fake::Log(fake::Format("StartConnect(%s,%s:%u,%d)", fake::Shown(socket).c_str(),
        fake::Dotted(to.sin_addr).c_str(), port, length));
    return fake::net.startConnect(socket, to);
}

int WaitConnected(SOCKET socket, DWORD limitMs)
{
    fake::Log(fake::Format(
        "WaitConnected(%s,%lu)", fake::Shown(socket).c_str(), static_cast<unsigned long>(limitMs)));
    return fake::net.waitConnected(socket, limitMs);
}

void LeaveTimedOut()
{
    fake::Log("LeaveTimedOut()");
    fake::net.lastError = WSAETIMEDOUT;
}

int SendTo(SOCKET socket, const char* data, int length, int flags, const sockaddr* to, int toLength)
{
    const auto& destination = *reinterpret_cast<const sockaddr_in*>(to);
    fake::Log(fake::Format("sendto(%s,%d,%d,%s,%d)", fake::Shown(socket).c_str(), length, flags,
        fake::Dotted(destination.sin_addr).c_str(), toLength));
    return fake::net.sendTo(socket, reinterpret_cast<const unsigned char*>(data), length, destination);
}

// Logged as the select that Winsock's wait makes: one socket in the read set, the limit as a timeval.
int WaitReadable(SOCKET socket, DWORD limitMs)
{
    // A limit of 1500 ms shows as 1s500000us.
    fake::Log(fake::Format("select(1,[%s],-,-,%lus%luus)", fake::Shown(socket).c_str(),
        static_cast<unsigned long>(limitMs / 1000), static_cast<unsigned long>(limitMs % 1000 * 1000)));
    return fake::net.waitReadable(socket, limitMs);
}

int RecvFrom(SOCKET socket, char* buffer, int length, int flags, sockaddr* from, int* fromLength)
{
    // A null length pointer shows as -1. The length is read before the handler runs, as the
    // handler may change it.
    fake::Log(fake::Format(
        "recvfrom(%s,%d,%d,%d)", fake::Shown(socket).c_str(), length, flags, fromLength ? *fromLength : -1));
    return fake::net.recvFrom(socket, buffer, length, reinterpret_cast<sockaddr_in*>(from), fromLength);
}

int IoctlSocket(SOCKET socket, long command, u_long* argument)
{
    const std::string shownCommand = command == static_cast<long>(FIONBIO)
        ? "FIONBIO"
        : fake::Format("0x%08lx", static_cast<unsigned long>(command));
    fake::Log(fake::Format("ioctlsocket(%s,%s,%lu)", fake::Shown(socket).c_str(), shownCommand.c_str(),
        argument ? *argument : 0UL));
    return fake::net.ioctlSocket(socket, command, argument);
}

int SetSockOpt(SOCKET socket, int level, int name, const char* value, int length)
{
    unsigned long shown = 0;
    // Only four-byte values are shown; others appear as 0. Starting from 0 keeps the upper half
    // clear where long has eight bytes.
    if (value != nullptr && length == 4) {
        std::memcpy(&shown, value, 4);
    }
    // The platform's constants by name, so that one expectation serves every platform.
    const std::string shownLevel = level == SOL_SOCKET ? "SOL_SOCKET" : fake::Format("0x%x", level);
    const std::string shownName = name == SO_RCVTIMEO ? "SO_RCVTIMEO" : fake::Format("0x%x", name);
    fake::Log(fake::Format("setsockopt(%s,%s,%s,%lu,%d)", fake::Shown(socket).c_str(), shownLevel.c_str(),
        shownName.c_str(), shown, length));
    return fake::net.setSockOpt(socket, level, name, value, length);
}

// The log holds the length and flags but not the bytes; a test that checks content does so in its
// handler, which gets the data but not the flags.
int Send(SOCKET socket, const char* data, int length, int flags)
{
    fake::Log(fake::Format("send(%s,%d,%d)", fake::Shown(socket).c_str(), length, flags));
    return fake::net.send(socket, data, length);
}

int Recv(SOCKET socket, char* buffer, int length, int flags)
{
    fake::Log(fake::Format("recv(%s,%d,%d)", fake::Shown(socket).c_str(), length, flags));
    return fake::net.recv(socket, buffer, length);
}

// Like TickCount, this leaves no log line, so expectations don't depend on how often either is
// read.
int LastError() { return fake::net.lastError; }

DWORD TickCount() { return fake::net.tickCount(); }

#ifndef _WIN32
// The caller's error is the fake's one error slot, as errno is on POSIX; on Windows these do nothing.
void LeaveRefusal(Refusal why) { fake::net.lastError = fake::RefusalError(why); }
int CallerError() { return fake::net.lastError; }
void LeaveCallerError(int code) { fake::net.lastError = code; }
#endif

} // namespace net
