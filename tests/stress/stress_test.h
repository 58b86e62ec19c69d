// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

#pragma once

// What the stress and fault tests share: connections through the library to the scripted peer, and
// observations of the process (start-up state, open sockets, handles or descriptors) that change
// nothing.
#include "Vantoril.h"
#include "dll_test.h"

#ifndef _WIN32
#include <dirent.h>
#endif

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

namespace stress {

constexpr unsigned kReceiveBoundMs = 10000; // a fault in a test ends a receive instead of hanging it
#ifdef _WIN32
constexpr unsigned kHighestHandleScanned = 0x2000; // Wine hands out the lowest free value
using SocketLength = int;
constexpr int kSendFlags = 0;
#else
using SocketLength = socklen_t;
constexpr int kSendFlags = MSG_NOSIGNAL; // a peer gone early fails the send instead of killing the test
#endif

// A connection through QBL_Connect to the scripted peer, which is told its part; 0 when it failed.
inline int ConnectPeer(const std::string& command)
{
    const int handle = QBL_Connect("127.0.0.1", dlltest::PeerPort());
    if (handle == 0) {
        return 0;
    }
    const std::string line = command + "\n";
    if (QBL_SetTimeout(handle, kReceiveBoundMs) != 1 ||
        QBL_Send(handle, line.data(), static_cast<int>(line.size())) != 1) {
        QBL_Disconnect(handle);
        return 0;
    }
    return handle;
}

#ifdef _WIN32
// The sockets open in the process, found by asking every possible handle value for its socket type.
// Needs a start-up in force (without one no socket can be open under Wine anyway).
inline int CountOpenSockets()
{
    int count = 0;
    for (unsigned value = 4; value < kHighestHandleScanned; value += 4) {
        int type = 0;
        int length = sizeof type;
        if (getsockopt(static_cast<SOCKET>(value), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type),
                &length) == 0) {
            ++count;
        }
    }
    return count;
}

// The process's open handles, counted by asking every possible handle value for its flags
// (GetProcessHandleCount yields 0 under Wine 8).
inline int OpenHandles()
{
    int count = 0;
    for (unsigned value = 4; value < kHighestHandleScanned; value += 4) {
        DWORD flags;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(value)), &flags)) {
            ++count;
        }
    }
    return count;
}

// True while the process holds a Winsock start-up.
inline bool StartupInForce() { return dlltest::WinsockStarted(); }

// A start-up of the test's own, so that sockets left open by a fault stay open to be counted (the
// last WSACleanup in a process closes every socket). Release() tells whether it was still held.
class OwnStartup {
public:
    OwnStartup()
    {
        WSADATA data;
        held_ = WSAStartup(0x0202, &data) == 0;
    }
    ~OwnStartup() { Release(); }
    OwnStartup(const OwnStartup&) = delete;
    OwnStartup& operator=(const OwnStartup&) = delete;

    bool Release()
    {
        const bool wasHeld = held_ && WSACleanup() == 0;
        held_ = false;
        return wasHeld;
    }

private:
    bool held_;
};
#else
// The process's open descriptors whose target starts with `kind` ("" for all), read from /proc/self/fd
// (without the one that reads it).
inline int CountDescriptors(const char* kind)
{
    DIR* directory = opendir("/proc/self/fd");
    if (directory == nullptr) {
        return -1;
    }
    const int own = dirfd(directory);
    int count = 0;
    while (const dirent* entry = readdir(directory)) {
        const int descriptor = std::atoi(entry->d_name);
        if (entry->d_name[0] == '.' || descriptor == own) {
            continue;
        }
        char target[64] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        if (readlink(link.c_str(), target, sizeof target - 1) >= 0 &&
            std::strncmp(target, kind, std::strlen(kind)) == 0) {
            ++count;
        }
    }
    closedir(directory);
    return count;
}

inline int CountOpenSockets() { return CountDescriptors("socket:"); }
inline int OpenHandles() { return CountDescriptors(""); }

// There is no start-up to hold or leave behind natively.
inline bool StartupInForce() { return false; }

class OwnStartup {
public:
    OwnStartup() { }
    ~OwnStartup() { }
    OwnStartup(const OwnStartup&) = delete;
    OwnStartup& operator=(const OwnStartup&) = delete;

    bool Release() { return true; }
};
#endif

// A gate that threads wait at until the test opens it, so that they start their work at once.
class StartGate {
public:
    void Open()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }

    void Wait()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        opened_.wait(lock, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

// Byte i of the stream that the scripted peer sends.
inline unsigned char Pattern(long long i) { return dlltest::PatternByte(i); }

} // namespace stress
