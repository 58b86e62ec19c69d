/* qblcat: a small client of the Vantoril library. It connects to a peer, sends a text (or its standard
 * input), writes what comes back to standard output (or to the file of -o) and disconnects. Its own
 * messages go to standard error; the library's probe lines go to standard output, as the library writes
 * them, so -o keeps the received bytes apart from them. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* What differs between Windows and Linux stays in this block: where the library's error code lives,
 * which code an elapsed receive time-out leaves, the streams' binary mode, and the socket library's
 * start-up that keeps the error code of a failed connect readable. */
#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>

#include <fcntl.h>
#include <io.h>

static int LastSocketError(void) { return WSAGetLastError(); }

static void ClearSocketError(void) { WSASetLastError(0); }

static int IsTimeoutError(int error) { return error == WSAETIMEDOUT; }

/* The bytes pass through as they are, without line-end translation. */
static void UseBinaryStreams(void)
{
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
}

/* The library's last clean-up resets the thread's socket error: a start-up of our own, held to the
 * end, keeps the code of a failed connect for the message. */
static void HoldSocketLibrary(void)
{
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
}
#else
#include <errno.h>

static int LastSocketError(void) { return errno; }

static void ClearSocketError(void) { errno = 0; }

static int IsTimeoutError(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

/* The streams are binary already. */
static void UseBinaryStreams(void) { }

/* Nothing to start: errno keeps the code of a failed connect. */
static void HoldSocketLibrary(void) { }
#endif

#include "Vantoril.h"

enum ExitCode {
    kExitOk = 0,
    kExitUsage = 2,
    kExitConnect = 3,
    kExitTimeout = 4,
    kExitSend = 5,
    kExitReceive = 6,
    kExitOutput = 7,
    kExitDisconnect = 8,
    kExitHelp = -1, /* --help or --version: done, with exit code 0 */
};

/* The most that -n may ask for: the bytes are held in memory until all of them are there. */
#define COUNT_AT_MOST (64L * 1024 * 1024)
#define CHUNK_SIZE 65536

struct Options {
    const char* host;
    int port;
    int hasTimeout;
    unsigned timeoutMs;
    long count;             /* -1: receive until the peer closes or the time-out */
    const char* text;       /* NULL: send standard input */
    const char* outputPath; /* NULL: received bytes to standard output */
};

/* Where the received bytes go: standard output, or the file of -o. */
static FILE* received_bytes;

static void PrintUsage(FILE* stream)
{
    fputs("usage: qblcat HOST PORT [-t MS] [-n COUNT] [-s TEXT] [-o FILE]\n"
          "       qblcat --help | --version\n"
          "  HOST      dotted IPv4 address of the peer (names pass the probe but cannot connect)\n"
          "  PORT      TCP port; only its low 16 bits are used\n"
          "  -t MS     receive time-out in milliseconds for every receive (0: none)\n"
          "  -n COUNT  receive exactly COUNT bytes, then disconnect\n"
          "            (without -n: receive until the peer closes or the time-out elapses)\n"
          "  -s TEXT   send TEXT (without -s: send standard input up to its end)\n"
          "  -o FILE   write the received bytes to FILE (without -o: to standard output, where\n"
          "            the library also writes its probe lines)\n"
          "exit codes: 0 done, 2 usage, 3 no connection, 4 time-out not set, 5 send failed,\n"
          "            6 receive failed, 7 writing the received bytes failed, 8 disconnect failed\n",
        stream);
}

static void PrintVersion(void) { printf("qblcat %s (Vantoril %s)\n", VANTORIL_VERSION, VANTORIL_VERSION); }

/* A whole decimal or 0x-hexadecimal number of at most 32 bits. */
static int ParseNumber(const char* text, unsigned long* value)
{
    char* end = NULL;
    unsigned long long parsed;
    if (text[0] == '\0' || text[0] == '-') {
        return 0;
    }
    parsed = strtoull(text, &end, 0);
    if (*end != '\0' || parsed > 0xFFFFFFFFull) {
        return 0;
    }
    *value = (unsigned long)parsed;
    return 1;
}

/* kExitOk with the options, kExitHelp when --help or --version was answered, or kExitUsage. */
static int ParseOptions(int argc, char** argv, struct Options* options)
{
    unsigned long value;
    int i;
    options->hasTimeout = 0;
    options->timeoutMs = 0;
    options->count = -1;
    options->text = NULL;
    options->outputPath = NULL;
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        PrintUsage(stdout);
        return kExitHelp;
    }
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        PrintVersion();
        return kExitHelp;
    }
    if (argc < 3 || !ParseNumber(argv[2], &value)) {
        return kExitUsage;
    }
    options->host = argv[1];
    options->port = (int)value;
    for (i = 3; i < argc; i += 2) {
        const char* flag = argv[i];
        const char* argument = i + 1 < argc ? argv[i + 1] : NULL;
        if (argument == NULL) {
            fprintf(stderr, "qblcat: %s needs a value\n", flag);
            return kExitUsage;
        }
        if (strcmp(flag, "-t") == 0 && ParseNumber(argument, &value)) {
            options->hasTimeout = 1;
            options->timeoutMs = (unsigned)value;
        } else if (strcmp(flag, "-n") == 0 && ParseNumber(argument, &value) && value <= COUNT_AT_MOST) {
            options->count = (long)value;
        } else if (strcmp(flag, "-s") == 0) {
            options->text = argument;
        } else if (strcmp(flag, "-o") == 0) {
            options->outputPath = argument;
        } else {
            fprintf(stderr, "qblcat: bad option or value: %s %s\n", flag, argument);
            return kExitUsage;
        }
    }
    return kExitOk;
}

static int SendAll(int handle, const struct Options* options, long* sent)
{
    static char chunk[CHUNK_SIZE];
    size_t got;
    *sent = 0;
    if (options->text != NULL) {
        const int length = (int)strlen(options->text);
        if (!QBL_Send(handle, options->text, length)) {
            fprintf(stderr, "qblcat: send failed (socket error %d)\n", LastSocketError());
            return kExitSend;
        }
        *sent = length;
        return kExitOk;
    }
    while ((got = fread(chunk, 1, sizeof chunk, stdin)) > 0) {
        if (!QBL_Send(handle, chunk, (int)got)) {
            fprintf(
                stderr, "qblcat: send failed after %ld bytes (socket error %d)\n", *sent, LastSocketError());
            return kExitSend;
        }
        *sent += (long)got;
    }
    if (ferror(stdin)) {
        fputs("qblcat: reading standard input failed\n", stderr);
        return kExitSend;
    }
    return kExitOk;
}

static int WriteOut(const char* data, long length)
{
    if (length > 0 && fwrite(data, 1, (size_t)length, received_bytes) != (size_t)length) {
        fputs("qblcat: writing the received bytes failed\n", stderr);
        return kExitOutput;
    }
    return kExitOk;
}

static int ReceiveExactly(int handle, long count, long* received)
{
    int result;
    char* buffer = malloc(count > 0 ? (size_t)count : 1);
    *received = 0;
    if (buffer == NULL) {
        fputs("qblcat: out of memory\n", stderr);
        return kExitReceive;
    }
    /* The library reports no count and sets no error of its own: a zero code after a failure means
     * that the peer closed first. */
    ClearSocketError();
    if (!QBL_RecvExpectSizeData(handle, buffer, (int)count)) {
        const int error = LastSocketError();
        if (error == 0) {
            fprintf(stderr, "qblcat: the peer closed before %ld bytes arrived\n", count);
        } else if (IsTimeoutError(error)) {
            fprintf(stderr, "qblcat: time-out before %ld bytes arrived\n", count);
        } else {
            fprintf(stderr, "qblcat: receive failed (socket error %d)\n", error);
        }
        free(buffer);
        return kExitReceive;
    }
    result = WriteOut(buffer, count);
    free(buffer);
    *received = count;
    return result;
}

static int ReceiveUntilEnd(int handle, const struct Options* options, long* received)
{
    static char chunk[CHUNK_SIZE];
    *received = 0;
    for (;;) {
        int size = (int)sizeof chunk;
        int result;
        if (!QBL_Recv(handle, chunk, &size)) {
            const int error = LastSocketError();
            if (IsTimeoutError(error) && options->hasTimeout) {
                fprintf(stderr, "qblcat: nothing more within %u ms\n", options->timeoutMs);
                return kExitOk;
            }
            fprintf(stderr, "qblcat: receive failed (socket error %d)\n", error);
            return kExitReceive;
        }
        if (size == 0) {
            fputs("qblcat: the peer closed the connection\n", stderr);
            return kExitOk;
        }
        result = WriteOut(chunk, size);
        if (result != kExitOk) {
            return result;
        }
        *received += size;
    }
}

/* Everything between connect and disconnect; the first failure's exit code, or 0. */
static int Exchange(int handle, const struct Options* options)
{
    long sent;
    long received;
    int result;
    if (options->hasTimeout && !QBL_SetTimeout(handle, options->timeoutMs)) {
        fprintf(stderr, "qblcat: setting the receive time-out failed (socket error %d)\n", LastSocketError());
        return kExitTimeout;
    }
    result = SendAll(handle, options, &sent);
    if (result != kExitOk) {
        return result;
    }
    fprintf(stderr, "qblcat: sent %ld bytes\n", sent);
    result = options->count >= 0 ? ReceiveExactly(handle, options->count, &received)
                                 : ReceiveUntilEnd(handle, options, &received);
    if (fflush(received_bytes) != 0 && result == kExitOk) {
        fputs("qblcat: writing the received bytes failed\n", stderr);
        result = kExitOutput;
    }
    if (result == kExitOk) {
        fprintf(stderr, "qblcat: received %ld bytes\n", received);
    }
    return result;
}

/* The received bytes' stream, or NULL with the message said. */
static FILE* OpenReceivedBytes(const char* path)
{
    FILE* file;
    if (path == NULL) {
        return stdout;
    }
    file = fopen(path, "wb");
    if (file == NULL) {
        fprintf(stderr, "qblcat: cannot write %s\n", path);
    }
    return file;
}

int main(int argc, char** argv)
{
    struct Options options;
    int handle;
    int result = ParseOptions(argc, argv, &options);
    if (result == kExitHelp) {
        return fflush(stdout) == 0 ? kExitOk : kExitOutput;
    }
    if (result != kExitOk) {
        PrintUsage(stderr);
        return kExitUsage;
    }
    UseBinaryStreams();
    received_bytes = OpenReceivedBytes(options.outputPath);
    if (received_bytes == NULL) {
        return kExitOutput;
    }
    HoldSocketLibrary();

    fprintf(stderr, "qblcat: probing and connecting to %s port %u\n", options.host,
        (unsigned)options.port & 0xFFFF);
    ClearSocketError();
    handle = QBL_Connect(options.host, options.port);
    if (handle == 0) {
        fprintf(stderr,
            "qblcat: no connection to %s port %u (socket error %d; the probe failed, the host is not a "
            "dotted IPv4 address, or the peer refused)\n",
            options.host, (unsigned)options.port & 0xFFFF, LastSocketError());
        return kExitConnect;
    }
    fprintf(stderr, "qblcat: connected, handle %d\n", handle);

    result = Exchange(handle, &options);

    if (QBL_Disconnect(handle) != 0) {
        fputs("qblcat: disconnect failed (the library reported an error)\n", stderr);
        return result != kExitOk ? result : kExitDisconnect;
    }
    fputs("qblcat: disconnected\n", stderr);
    if (received_bytes != stdout && fclose(received_bytes) != 0 && result == kExitOk) {
        fputs("qblcat: writing the received bytes failed\n", stderr);
        result = kExitOutput;
    }
    return result;
}
