/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 The Vantoril developers */

/* Calls every function by its plain name, as a C client of the header does (QBL_ConnectWithin where the
 * header declares it: not for the 32-bit DLL). */
#include "Vantoril.h"

int main(void)
{
    char buffer[16];
    int size = sizeof buffer;
    int handle = QBL_Connect("127.0.0.1", 1);
    if (handle == 0) {
        return 1;
    }
    QBL_SetTimeout(handle, 1000);
    QBL_Send(handle, "ping", 4);
    QBL_Recv(handle, buffer, &size);
    QBL_RecvExpectSizeData(handle, buffer, 4);
#ifdef VANTORIL_HAS_CONNECT_WITHIN
    QBL_Disconnect(QBL_ConnectWithin("127.0.0.1", 1, 1000));
#endif
    return QBL_Disconnect(handle);
}
