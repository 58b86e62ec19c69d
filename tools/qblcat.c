/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 The Vantoril developers */

/* qblcat: a small client of the Vantoril library. It connects to a peer (within the deadline of -c where
 * the library has QBL_ConnectWithin), sends a text (or its standard input), writes what comes back to
 * standard output (or to the file of -o) and disconnects. Its own
 * messages go to standard error; the library's probe lines go to standard output, as the library writes
 * them, so -o keeps the received bytes apart from them. */
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* What differs between Windows and Linux stays in this block: where the library's error code lives,
 * which codes an elapsed receive time-out and a failed connect leave, the streams' binary mode, the
 * socket library's start-up that keeps the error code of a failed connect readable, and how the file of
 * -o is opened. */
#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>

#include <fcntl.h>
#include <io.h>

static int LastSocketError(void) { return WSAGetLastError(); }

static void ClearSocketError(void) { WSASetLastError(0); }

static int IsTimeoutError(int error) { return error == WSAETIMEDOUT; }

/* The DLL leaves no code of its own when its probe refuses a host, which it does not tell apart
 * further; a name that does not resolve leaves the resolver's code (no such name, or no answer from
 * the name servers), the rest are the TCP step's. */
static const char* ConnectFailureCause(int error)
{
    switch (error) {
    case 0:
        return "the probe refused the host";
    case WSAHOST_NOT_FOUND:
    case WSATRY_AGAIN:
    case WSANO_RECOVERY:
    case WSANO_DATA:
        return "the probe could not resolve the host";
    case WSAECONNREFUSED:
        return "the peer refused the connection";
    case WSAETIMEDOUT:
        return "the connect timed out";
    case WSAEHOSTUNREACH:
        return "the host is unreachable";
    case WSAENETUNREACH:
        return "the network is unreachable";
    default:
        return "the connect failed";
    }
}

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

/* The DLL took the standard output handle when it was loaded, before main: a file opened now never
 * receives its lines, whatever descriptor the C library gives it. */
static FILE* OpenOutputFile(const char* path) { return fopen(path, "wb"); }
#else
#include <fcntl.h>
#include <unistd.h>

static int LastSocketError(void) { return errno; }

static void ClearSocketError(void) { errno = 0; }

static int IsTimeoutError(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

/* The library documents one errno for each of the probe's refusals; anything else is the TCP step's. */
static const char* ConnectFailureCause(int error)
{
    switch (error) {
    case ETIME:
        return "the probe refused the host: its replies took over 1000 ms";
    case ENXIO:
        return "the probe could not resolve the host";
    case EPROTO:
        return "the probe's own ICMP socket failed";
    case EINVAL:
        return "no host";
    case ECONNREFUSED:
        return "the peer refused the connection";
    case ETIMEDOUT:
        return "the connect timed out";
    case EHOSTUNREACH:
        return "the host is unreachable";
    case ENETUNREACH:
        return "the network is unreachable";
    default:
        return "the connect failed";
    }
}

/* The streams are binary already. */
static void UseBinaryStreams(void) { }

/* Nothing to start: errno keeps the code of a failed connect. */
static void HoldSocketLibrary(void) { }

/* The library writes its lines to descriptor 1 as it is at that moment: a file opened while 0, 1 or 2
 * is closed would take that number and the lines would land among the received bytes. The file gets a
 * descriptor of 3 or above; a closed standard stream stays closed. */
static FILE* OpenOutputFile(const char* path)
{
    FILE* file;
    int moved;
    const int opened = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (opened < 0) {
        return NULL;
    }
    moved = opened > STDERR_FILENO ? opened : fcntl(opened, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved != opened) {
        close(opened);
    }
    if (moved < 0) {
        return NULL;
    }
    file = fdopen(moved, "wb");
    if (file == NULL) {
        close(moved);
    }
    return file;
}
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

#define PORT_AT_MOST 65535UL
#define TIMEOUT_AT_MOST 0xFFFFFFFFUL
/* -n is one count of the library's int: the received bytes are written out as they arrive. */
#define COUNT_AT_MOST 0x7FFFFFFFUL
#define CHUNK_SIZE 65536

struct Options {
    const char* host;
    int port;
    int hasTimeout;
    unsigned timeoutMs;
    unsigned connectMs;     /* -c: 0 is no deadline */
    long count;             /* -1: receive until the peer closes or the time-out */
    const char* text;       /* NULL: send standard input */
    const char* outputPath; /* NULL: received bytes to standard output */
    int quiet;              /* -q: no progress messages, only errors */
};

/* Where the received bytes go: standard output, or the file of -o. */
static FILE* received_bytes;
static int quiet;

static const char kUsageLine[] =
    "usage: qblcat HOST PORT [-q] [-c MS] [-t MS] [-n COUNT] [-s TEXT] [-o FILE]\n";

/* Where the library has QBL_ConnectWithin (Linux, the 64-bit DLL), a host may be a name and the connect
 * may have a deadline; the 32-bit DLL connects to dotted addresses only, without one. */
#ifdef VANTORIL_HAS_CONNECT_WITHIN
#define HOST_HELP "  HOST      host name or dotted IPv4 address of the peer\n"
#else
#define HOST_HELP "  HOST      dotted IPv4 address of the peer (this library connects to no name)\n"
#endif

static void PrintUsage(FILE* stream)
{
    fputs(kUsageLine, stream);
    fputs("       qblcat --help | --version\n" HOST_HELP
          "  PORT      TCP port, 0 to 65535 (decimal, as every number here)\n"
          "  -q        quiet: no progress messages on standard error, only errors\n"
          "  -c MS     connect deadline in milliseconds, counted after the probe (0: none, the\n"
          "            system's own; not with the 32-bit DLL)\n"
          "  -t MS     receive time-out in milliseconds for every receive (0: none)\n"
          "  -n COUNT  receive exactly COUNT bytes, then disconnect\n"
          "            (without -n: receive until the peer closes or the time-out elapses;\n"
          "            -n 0: connect and disconnect, sending and receiving nothing)\n"
          "  -s TEXT   send TEXT (without -s: send standard input up to its end)\n"
          "  -o FILE   write the received bytes to FILE (without -o: to standard output, where\n"
          "            the library also writes its probe lines)\n"
          "exit codes: 0 done, 2 usage, 3 no connection, 4 time-out not set, 5 send failed,\n"
          "            6 receive failed or incomplete, 7 writing the received bytes failed,\n"
          "            8 disconnect failed\n",
        stream);
}

static void PrintVersion(void) { printf("qblcat %s (Vantoril %s)\n", VANTORIL_VERSION, VANTORIL_VERSION); }

/* A progress message: left out under -q. Errors go to standard error directly. */
static void Progress(const char* format, ...)
{
    va_list arguments;
    if (quiet) {
        return;
    }
    va_start(arguments, format);
    vfprintf(stderr, format, arguments);
    va_end(arguments);
}

/* The message of a bad command line, then the one line of usage; kExitUsage. */
static int BadUsage(const char* format, ...)
{
    va_list arguments;
    fputs("qblcat: ", stderr);
    va_start(arguments, format);
    vfprintf(stderr, format, arguments);
    va_end(arguments);
    fputs("\n", stderr);
    fputs(kUsageLine, stderr);
    return kExitUsage;
}

static int IsDigit(char c) { return c >= '0' && c <= '9'; }

/* A whole decimal number from 0 to most; leading zeros are decimal too ("010" is ten). */
static int ParseNumber(const char* text, unsigned long most, unsigned long* value)
{
    unsigned long parsed = 0;
    const char* digit = text;
    if (*digit == '\0') {
        return 0;
    }
    for (; *digit != '\0'; digit++) {
        if (!IsDigit(*digit) || parsed > (most - (unsigned long)(*digit - '0')) / 10) {
            return 0;
        }
        parsed = parsed * 10 + (unsigned long)(*digit - '0');
    }
    *value = parsed;
    return 1;
}

#ifndef VANTORIL_HAS_CONNECT_WITHIN
/* Four decimal numbers of 0 to 255 joined by dots, without leading zeros (which the system's parser
 * would read as octal) or anything else. */
static int IsDottedAddress(const char* text)
{
    int part;
    for (part = 0; part < 4; part++) {
        int digits = 0;
        unsigned value = 0;
        while (IsDigit(text[digits]) && digits < 4) {
            value = value * 10 + (unsigned)(text[digits] - '0');
            digits++;
        }
        if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && text[0] == '0')) {
            return 0;
        }
        text += digits;
        if (*text != (part < 3 ? '.' : '\0')) {
            return 0;
        }
        text++;
    }
    return 1;
}
#endif

static int IsFlag(const char* argument, const char* flag) { return strcmp(argument, flag) == 0; }

/* No option starts with a digit: "-1" is a (bad) port, not an unknown option. */
static int IsOperand(const char* argument)
{
    return argument[0] != '-' || argument[1] == '\0' || (argument[1] >= '0' && argument[1] <= '9');
}

static int TakesValue(const char* flag)
{
    return IsFlag(flag, "-c") || IsFlag(flag, "-t") || IsFlag(flag, "-n") || IsFlag(flag, "-s") ||
        IsFlag(flag, "-o");
}

/* One option with its value; kExitOk or the usage error that names it. */
static int ApplyOption(const char* flag, const char* value, struct Options* options)
{
    unsigned long number;
    if (IsFlag(flag, "-c")) {
#ifndef VANTORIL_HAS_CONNECT_WITHIN
        return BadUsage("-c is not available: the 32-bit library connects without a deadline");
#endif
        if (!ParseNumber(value, TIMEOUT_AT_MOST, &number)) {
            return BadUsage("bad value for -c: '%s' (milliseconds, 0 to %lu)", value, TIMEOUT_AT_MOST);
        }
        options->connectMs = (unsigned)number;
    } else if (IsFlag(flag, "-t")) {
        if (!ParseNumber(value, TIMEOUT_AT_MOST, &number)) {
            return BadUsage("bad value for -t: '%s' (milliseconds, 0 to %lu)", value, TIMEOUT_AT_MOST);
        }
        options->hasTimeout = 1;
        options->timeoutMs = (unsigned)number;
    } else if (IsFlag(flag, "-n")) {
        if (!ParseNumber(value, COUNT_AT_MOST, &number)) {
            return BadUsage("bad value for -n: '%s' (a count of bytes, 0 to %lu)", value, COUNT_AT_MOST);
        }
        options->count = (long)number;
    } else if (IsFlag(flag, "-s")) {
        options->text = value;
    } else {
        options->outputPath = value;
    }
    return kExitOk;
}

/* HOST, then PORT; kExitOk or the usage error that names the argument. */
static int ApplyOperand(const char* argument, int position, struct Options* options)
{
    unsigned long number;
    if (position == 0) {
#ifndef VANTORIL_HAS_CONNECT_WITHIN
        if (!IsDottedAddress(argument)) {
            return BadUsage(
                "not a dotted IPv4 address: '%s' (this library connects to no host name)", argument);
        }
#endif
        options->host = argument;
    } else if (position == 1) {
        if (!ParseNumber(argument, PORT_AT_MOST, &number)) {
            return BadUsage("bad port: '%s' (0 to %lu)", argument, PORT_AT_MOST);
        }
        options->port = (int)number;
    } else {
        return BadUsage("unexpected argument: '%s'", argument);
    }
    return kExitOk;
}

/* kExitOk with the options, kExitHelp when --help or --version was answered, or kExitUsage with the
 * cause said. Options may come before, between or after HOST and PORT; --help or --version answers
 * wherever it stands. */
static int ParseOptions(int argc, char** argv, struct Options* options)
{
    int operands = 0;
    int i;
    memset(options, 0, sizeof *options);
    options->count = -1;
    for (i = 1; i < argc; i++) {
        const char* argument = argv[i];
        int result;
        if (IsOperand(argument)) {
            result = ApplyOperand(argument, operands++, options);
        } else if (IsFlag(argument, "--help") || IsFlag(argument, "-h")) {
            PrintUsage(stdout);
            return kExitHelp;
        } else if (IsFlag(argument, "--version")) {
            PrintVersion();
            return kExitHelp;
        } else if (IsFlag(argument, "-q")) {
            options->quiet = 1;
            result = kExitOk;
        } else if (!TakesValue(argument)) {
            result = BadUsage("unknown option: '%s'", argument);
        } else if (i + 1 == argc) {
            result = BadUsage("%s needs a value", argument);
        } else {
            result = ApplyOption(argument, argv[++i], options);
        }
        if (result != kExitOk) {
            return result;
        }
    }
    if (operands < 2) {
        return BadUsage(operands == 0 ? "HOST and PORT missing" : "PORT missing");
    }
    if (options->count == 0 && options->text != NULL) {
        return BadUsage("-n 0 sends and receives nothing: -s has no place beside it");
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

/* Receives once into chunk, at most wanted bytes; the count (0: the peer closed), or -1 with the
 * socket error in *error. */
static int ReceiveChunk(int handle, char* chunk, int wanted, int* error)
{
    int size = wanted;
    if (!QBL_Recv(handle, chunk, &size)) {
        *error = LastSocketError();
        return -1;
    }
    return size;
}

/* Receives exactly count bytes, writing each piece out as it arrives: what came before a time-out, a
 * failure or the peer's close is in the output when the receive fails. */
static int ReceiveExactly(int handle, long count, long* received)
{
    static char chunk[CHUNK_SIZE];
    int error = 0;
    *received = 0;
    do {
        const long left = count - *received;
        const int size = ReceiveChunk(handle, chunk, left < CHUNK_SIZE ? (int)left : CHUNK_SIZE, &error);
        int result;
        if (size < 0 || (size == 0 && left > 0)) {
            if (size == 0) {
                fprintf(stderr, "qblcat: the peer closed after %ld of %ld bytes\n", *received, count);
            } else if (IsTimeoutError(error)) {
                fprintf(stderr, "qblcat: time-out after %ld of %ld bytes\n", *received, count);
            } else {
                fprintf(stderr, "qblcat: receive failed after %ld of %ld bytes (socket error %d)\n",
                    *received, count, error);
            }
            return kExitReceive;
        }
        result = WriteOut(chunk, size);
        if (result != kExitOk) {
            return result;
        }
        *received += size;
    } while (*received < count);
    return kExitOk;
}

static int ReceiveUntilEnd(int handle, const struct Options* options, long* received)
{
    static char chunk[CHUNK_SIZE];
    int error = 0;
    *received = 0;
    for (;;) {
        const int size = ReceiveChunk(handle, chunk, CHUNK_SIZE, &error);
        int result;
        if (size < 0) {
            if (IsTimeoutError(error) && options->hasTimeout) {
                Progress("qblcat: nothing more within %u ms\n", options->timeoutMs);
                return kExitOk;
            }
            fprintf(stderr, "qblcat: receive failed after %ld bytes (socket error %d)\n", *received, error);
            return kExitReceive;
        }
        if (size == 0) {
            Progress("qblcat: the peer closed the connection\n");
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
    if (options->count == 0) {
        Progress("qblcat: -n 0: nothing sent or received\n");
        return kExitOk;
    }
    if (options->hasTimeout && !QBL_SetTimeout(handle, options->timeoutMs)) {
        fprintf(stderr, "qblcat: setting the receive time-out failed (socket error %d)\n", LastSocketError());
        return kExitTimeout;
    }
    result = SendAll(handle, options, &sent);
    if (result != kExitOk) {
        return result;
    }
    Progress("qblcat: sent %ld bytes\n", sent);
    result = options->count >= 0 ? ReceiveExactly(handle, options->count, &received)
                                 : ReceiveUntilEnd(handle, options, &received);
    if (fflush(received_bytes) != 0 && result == kExitOk) {
        fputs("qblcat: writing the received bytes failed\n", stderr);
        result = kExitOutput;
    }
    if (result == kExitOk) {
        Progress("qblcat: received %ld bytes\n", received);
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
    file = OpenOutputFile(path);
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
        return kExitUsage;
    }
    quiet = options.quiet;
    UseBinaryStreams();
    received_bytes = OpenReceivedBytes(options.outputPath);
    if (received_bytes == NULL) {
        return kExitOutput;
    }
    HoldSocketLibrary();

    Progress("qblcat: probing and connecting to %s port %d\n", options.host, options.port);
    ClearSocketError();
#ifdef VANTORIL_HAS_CONNECT_WITHIN
    handle = QBL_ConnectWithin(options.host, options.port, options.connectMs);
#else
    handle = QBL_Connect(options.host, options.port);
#endif
    if (handle == 0) {
        const int error = LastSocketError();
        fprintf(stderr, "qblcat: no connection to %s port %d: %s (socket error %d)\n", options.host,
            options.port, ConnectFailureCause(error), error);
        return kExitConnect;
    }
    Progress("qblcat: connected, handle %d\n", handle);

    result = Exchange(handle, &options);

    if (QBL_Disconnect(handle) != 0) {
        fputs("qblcat: disconnect failed (the library reported an error)\n", stderr);
        return result != kExitOk ? result : kExitDisconnect;
    }
    Progress("qblcat: disconnected\n");
    if (received_bytes != stdout && fclose(received_bytes) != 0 && result == kExitOk) {
        fputs("qblcat: writing the received bytes failed\n", stderr);
        result = kExitOutput;
    }
    return result;
}
