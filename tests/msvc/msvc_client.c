/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 The Vantoril developers */

/* A client as an MSVC-ABI application builds it (clang for *-pc-windows-msvc, lld-link, default flags),
 * linked with Vantoril.lib. No C runtime is at hand for that ABI here, so it declares the few kernel32
 * functions it needs and has an entry point of its own. It echoes 64 KiB through the peer named by
 * VANTORIL_PEER_PORT and prints "consumer: ok" when every byte came back. */
#include "Vantoril.h"

typedef void* Handle;
__declspec(dllimport) Handle __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(
    Handle file, const void* data, unsigned long size, unsigned long* written, void* overlapped);
__declspec(dllimport) unsigned long __stdcall GetEnvironmentVariableA(
    const char* name, char* value, unsigned long size);
__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);

#define kStdOutput ((unsigned long)-11)
#define kVolume 65536

static char sent[kVolume];
static char received[kVolume];

static int Length(const char* text)
{
    int length = 0;
    while (text[length] != '\0') {
        ++length;
    }
    return length;
}

static void Say(const char* text)
{
    unsigned long written = 0;
    WriteFile(GetStdHandle(kStdOutput), text, (unsigned long)Length(text), &written, 0);
}

static int PeerPort(void)
{
    char digits[16];
    unsigned long length = GetEnvironmentVariableA("VANTORIL_PEER_PORT", digits, sizeof digits);
    int port = 0;
    for (unsigned long i = 0; i < length && i < sizeof digits; ++i) {
        port = port * 10 + (digits[i] - '0');
    }
    return port;
}

static int SameBytes(const char* left, const char* right, int count)
{
    for (int i = 0; i < count; ++i) {
        if (left[i] != right[i]) {
            return 0;
        }
    }
    return 1;
}

static int Echo(int handle)
{
    for (int i = 0; i < kVolume; ++i) {
        sent[i] = (char)(i * 7 + 3);
    }
    return QBL_SetTimeout(handle, 10000) == 1 && QBL_Send(handle, "ECHO\n", 5) == 1 &&
        QBL_Send(handle, sent, kVolume) == 1 && QBL_RecvExpectSizeData(handle, received, kVolume) == 1 &&
        SameBytes(sent, received, kVolume);
}

int main(void)
{
#ifdef VANTORIL_HAS_CONNECT_WITHIN
    int handle = QBL_ConnectWithin("127.0.0.1", PeerPort(), 10000);
#else
    int handle = QBL_Connect("127.0.0.1", PeerPort());
#endif
    if (handle == 0) {
        Say("consumer: QBL_Connect failed\n");
        return 1;
    }
    int echoed = Echo(handle);
    int closed = QBL_Disconnect(handle) == 0;
    Say(echoed && closed ? "consumer: ok\n" : "consumer: FAILED\n");
    return echoed && closed ? 0 : 1;
}

/* The entry point that a C runtime would otherwise supply; main's presence tells the linker that this
 * is a console program. */
void mainCRTStartup(void) { ExitProcess((unsigned int)main()); }
