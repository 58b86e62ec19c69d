/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 The Vantoril developers */

/* Loads the library through the package's import library (or shared object) and calls it: first what
 * needs no network, whose results show that the names bound to the right functions with the right
 * argument sizes, then an echo of 4 KiB through the peer named by VANTORIL_PEER_PORT. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "Vantoril.h"

#define kVolume 4096

static int failures = 0;

static void Expect(const char* what, int got, int wanted)
{
    printf("%s: %d%s\n", what, got, got == wanted ? "" : " (WRONG)");
    failures += got != wanted;
}

static void ExpectEcho(int port)
{
    static char sent[kVolume], received[kVolume];
    for (int i = 0; i < kVolume; ++i) {
        sent[i] = (char)(i * 7 + 3);
    }
    int handle = QBL_Connect("127.0.0.1", port);
    Expect("QBL_Connect to the peer succeeded", handle != 0, 1);
    if (handle == 0) {
        return;
    }
    Expect("QBL_SetTimeout(handle, 10000)", QBL_SetTimeout(handle, 10000), 1);
    Expect("QBL_Send(handle, \"ECHO\\n\", 5)", QBL_Send(handle, "ECHO\n", 5), 1);
    Expect("QBL_Send(handle, 4 KiB)", QBL_Send(handle, sent, kVolume), 1);
    Expect("QBL_RecvExpectSizeData(handle, 4 KiB)", QBL_RecvExpectSizeData(handle, received, kVolume), 1);
    Expect("the echo is what was sent", memcmp(sent, received, kVolume) == 0, 1);
    Expect("QBL_Disconnect(handle)", QBL_Disconnect(handle), 0);
}

int main(void)
{
    int size = 1234;
    Expect("QBL_Connect(NULL, 1)", QBL_Connect(NULL, 1), 0);
#ifdef VANTORIL_HAS_CONNECT_WITHIN
    Expect("QBL_ConnectWithin(NULL, 1, 1000)", QBL_ConnectWithin(NULL, 1, 1000), 0);
#endif
    Expect("QBL_Disconnect(0)", QBL_Disconnect(0), -1);
    Expect("QBL_Recv(0, NULL, &size)", QBL_Recv(0, NULL, &size), 0);
    Expect("size after it", size, 1234);
    Expect("QBL_RecvExpectSizeData(0, NULL, 4)", QBL_RecvExpectSizeData(0, NULL, 4), 0);
    const char* port = getenv("VANTORIL_PEER_PORT");
    Expect("VANTORIL_PEER_PORT is set", port != NULL, 1);
    if (port != NULL) {
        ExpectEcho(atoi(port));
    }
    puts(failures == 0 ? "consumer: ok" : "consumer: FAILED");
    return failures == 0 ? 0 : 1;
}
