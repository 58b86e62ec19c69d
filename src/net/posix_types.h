// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

#pragma once

// The Winsock names that the logic above src/net/ uses, given their POSIX meaning, so that the probe,
// the transfers and the connection steps read the same on every platform.
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <stdint.h>

using SOCKET = int; // a file descriptor
using WORD = uint16_t;
using DWORD = uint32_t;
using BYTE = uint8_t;

inline constexpr SOCKET INVALID_SOCKET = -1;
inline constexpr int SOCKET_ERROR = -1;

// What stands for a start-up: only the granted version is read.
struct WSADATA {
    WORD wVersion;
    WORD wHighVersion;
};

constexpr BYTE LOBYTE(WORD value) { return static_cast<BYTE>(value & 0xFF); }
constexpr BYTE HIBYTE(WORD value) { return static_cast<BYTE>(value >> 8); }

// The error codes that the logic tells apart, as errno spells them. A refused raw socket is EACCES:
// the socket service reports every refusal of the probe's socket (EPERM or EACCES) so.
inline constexpr int WSAEACCES = EACCES;
inline constexpr int WSAENOTSOCK = ENOTSOCK;
// Linux cuts a long datagram to the buffer without failing; the name is there for the logic's test.
inline constexpr int WSAEMSGSIZE = EMSGSIZE;
