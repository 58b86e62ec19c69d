/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 The Vantoril developers */

/* Calls every function by the 32-bit DLL's decorated name, as the x64 DLL's aliases offer them: the
 * import library must resolve these too. Linked, never run. */
#include "Vantoril.h"

int AliasConnect(const char* host, int port) __asm__("_QBL_Connect@8");
int AliasDisconnect(int handle) __asm__("_QBL_Disconnect@4");
int AliasRecv(int handle, char* buffer, int* size) __asm__("_QBL_Recv@12");
int AliasRecvExpectSizeData(int handle, char* buffer, int expected) __asm__("_QBL_RecvExpectSizeData@12");
int AliasSend(int handle, const char* data, int length) __asm__("_QBL_Send@12");
int AliasSetTimeout(int handle, unsigned int timeoutMs) __asm__("_QBL_SetTimeout@8");

int main(void)
{
    char buffer[16];
    int size = sizeof buffer;
    int handle = AliasConnect("127.0.0.1", 1);
    if (handle == 0) {
        return 1;
    }
    AliasSetTimeout(handle, 1000);
    AliasSend(handle, "ping", 4);
    AliasRecv(handle, buffer, &size);
    AliasRecvExpectSizeData(handle, buffer, 4);
    return AliasDisconnect(handle);
}
