/* Loads Vantoril.dll through its import library (libVantoril.so on Linux) and calls what needs no
 * network: the results show that the names bound to the right functions with the right argument
 * sizes. */
#include <stdio.h>

#include "Vantoril.h"

static int failures = 0;

static void Expect(const char* what, int got, int wanted)
{
    printf("%s: %d%s\n", what, got, got == wanted ? "" : " (WRONG)");
    failures += got != wanted;
}

int main(void)
{
    int size = 1234;
    Expect("QBL_Connect(NULL, 1)", QBL_Connect(NULL, 1), 0);
    Expect("QBL_Disconnect(0)", QBL_Disconnect(0), -1);
    Expect("QBL_Recv(0, NULL, &size)", QBL_Recv(0, NULL, &size), 0);
    Expect("size after it", size, 1234);
    Expect("QBL_RecvExpectSizeData(0, NULL, 4)", QBL_RecvExpectSizeData(0, NULL, 4), 0);
    puts(failures == 0 ? "consumer: ok" : "consumer: FAILED");
    return failures == 0 ? 0 : 1;
}
