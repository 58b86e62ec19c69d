// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

/* What an application may do around the library's text: loaded with dlopen, it plays one case and
 * tells by its exit status whether all went as expected (0), the library's lines being judged by the
 * caller from standard output.
 *
 *     output_client LIBRARY PORT CASE [FILE]
 *
 * broken-pipe     100 connects with standard output a pipe whose reader has gone
 * closed-standard descriptors 0-2 closed, then two connections at once, each echoing
 * data-file FILE  every descriptor above 2 closed, FILE opened (it gets 3), a connect, dlclose; FILE must
 *                 stay usable and hold only the application's bytes
 * daemon          a connect, then a child that puts 0-2 on /dev/null and lives 3 s; the parent returns
 * exec            a connect, then exec of this program, which prints a line of its own (through the
 *                 emulator that VANTORIL_EXEC_EMULATOR names, as shell words, when the program is
 *                 another architecture's: the kernel cannot run it by itself)
 * fork            a connect, then fork, and both return from main
 * fork-in-probe   a thread connects until it blocks in a probe's write to a full pipe; then a child is
 *                 forked, puts standard output on /dev/null and must connect within 10 s */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

typedef int (*ConnectFunction)(const char*, int);
typedef int (*DisconnectFunction)(int);
typedef int (*SetTimeoutFunction)(int, unsigned int);
typedef int (*SendFunction)(int, const char*, int);
typedef int (*RecvFunction)(int, char*, int*);
typedef int (*RecvExpectFunction)(int, char*, int);

static void* library;
static ConnectFunction Connect;
static DisconnectFunction Disconnect;
static SetTimeoutFunction SetTimeout;
static SendFunction Send;
static RecvFunction Recv;
static RecvExpectFunction RecvExpect;
static int port;

static int Load(const char* path)
{
    library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        return 0;
    }
    Connect = (ConnectFunction)dlsym(library, "QBL_Connect");
    Disconnect = (DisconnectFunction)dlsym(library, "QBL_Disconnect");
    SetTimeout = (SetTimeoutFunction)dlsym(library, "QBL_SetTimeout");
    Send = (SendFunction)dlsym(library, "QBL_Send");
    Recv = (RecvFunction)dlsym(library, "QBL_Recv");
    RecvExpect = (RecvExpectFunction)dlsym(library, "QBL_RecvExpectSizeData");
    return Connect && Disconnect && SetTimeout && Send && Recv && RecvExpect;
}

static int ConnectAndDisconnect(void)
{
    const int handle = Connect("127.0.0.1", port);
    return handle > 0 && Disconnect(handle) == 0;
}

/* A connection to the echo peer. */
static int ConnectEcho(void)
{
    const int handle = Connect("127.0.0.1", port);
    if (handle > 0 && (SetTimeout(handle, 10000) != 1 || Send(handle, "ECHO\n", 5) != 1)) {
        Disconnect(handle);
        return 0;
    }
    return handle;
}

/* The text comes back exactly, and nothing after it within 300 ms. */
static int EchoesExactly(int handle, const char* text)
{
    const int length = (int)strlen(text);
    char back[64];
    int more = sizeof back;
    if (Send(handle, text, length) != 1 || RecvExpect(handle, back, length) != 1 ||
        memcmp(back, text, (size_t)length) != 0 || SetTimeout(handle, 300) != 1) {
        return 0;
    }
    const int quiet = Recv(handle, back, &more) == 0 && more == -1;
    return SetTimeout(handle, 10000) == 1 && quiet;
}

static int BrokenPipe(void)
{
    signal(SIGPIPE, SIG_DFL);
    int connected = 0;
    for (int i = 0; i < 100; ++i) {
        connected += ConnectAndDisconnect();
    }
    fprintf(stderr, "%d of 100 connected\n", connected);
    return connected == 100 ? 0 : 1;
}

static int ClosedStandard(void)
{
    close(0);
    close(1);
    close(2);
    const int first = ConnectEcho();
    if (first <= 2 || !EchoesExactly(first, "one")) {
        return 1;
    }
    /* The second probe's lines must not go into the first connection. */
    const int second = ConnectEcho();
    if (second <= 2 || !EchoesExactly(second, "two") || !EchoesExactly(first, "three")) {
        return 2;
    }
    return Disconnect(second) == 0 && Disconnect(first) == 0 ? 0 : 3;
}

static int DataFile(const char* path)
{
    close_range(3, ~0U, 0);
    const int file = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (file < 0 || !ConnectAndDisconnect()) {
        return 1;
    }
    if (write(file, "application\n", 12) != 12) {
        return 2;
    }
    if (dlclose(library) != 0) {
        return 3;
    }
    if (write(file, "after unload\n", 13) != 13) {
        fprintf(stderr, "write after dlclose failed\n");
        return 4;
    }
    return close(file) == 0 ? 0 : 5;
}

static int Daemon(void)
{
    if (!ConnectAndDisconnect()) {
        return 1;
    }
    const pid_t child = fork();
    if (child == 0) {
        const int null = open("/dev/null", O_RDWR);
        for (int d = 0; d < 3; ++d) {
            dup2(null, d);
        }
        close(null);
        sleep(3);
        _exit(ConnectAndDisconnect() ? 0 : 1);
    }
    return child > 0 ? 0 : 2;
}

enum { kEmulatorWordsAtMost = 8 };

// The emulator's words, then this program and its arguments for the exec'd run.
static void ExecLine(char** argv, char* emulator, char** line)
{
    int count = 0;
    for (char* word = emulator ? strtok(emulator, " ") : NULL; word && count < kEmulatorWordsAtMost;
         word = strtok(NULL, " ")) {
        line[count++] = word;
    }
    line[count++] = argv[0];
    line[count++] = argv[1];
    line[count++] = argv[2];
    line[count++] = "execd";
    line[count] = NULL;
}

static int Exec(char** argv)
{
    if (!ConnectAndDisconnect()) {
        return 1;
    }
    fflush(stdout);
    char* line[kEmulatorWordsAtMost + 5];
    const char* emulator = getenv("VANTORIL_EXEC_EMULATOR");
    ExecLine(argv, emulator ? strdup(emulator) : NULL, line);
    execvp(line[0], line);
    return 2;
}

static int Fork(void)
{
    if (!ConnectAndDisconnect()) {
        return 1;
    }
    const pid_t child = fork();
    if (child > 0) {
        int status = 0;
        waitpid(child, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 2;
    }
    return child == 0 ? 0 : 3;
}

static volatile int connects;

static void* ConnectUntilBlocked(void* unused)
{
    (void)unused;
    for (int i = 0; i < 100000; ++i) {
        ConnectAndDisconnect();
        __atomic_add_fetch(&connects, 1, __ATOMIC_RELAXED);
    }
    return NULL;
}

static void Pause(long ms)
{
    const struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&pause, NULL);
}

/* True once the connecting thread has made no progress for half a second, within 30 s. */
static int WaitUntilStalled(void)
{
    int seen = -1;
    int still = 0;
    for (int i = 0; i < 3000 && still < 50; ++i) {
        const int now = __atomic_load_n(&connects, __ATOMIC_RELAXED);
        still = now == seen ? still + 1 : 0;
        seen = now;
        Pause(10);
    }
    return still >= 50;
}

static int ForkInProbe(void)
{
    fcntl(1, F_SETPIPE_SZ, 4096);
    pthread_t thread;
    if (pthread_create(&thread, NULL, ConnectUntilBlocked, NULL) != 0 || !WaitUntilStalled()) {
        fprintf(stderr, "the connecting thread did not block\n");
        _exit(1);
    }
    const pid_t child = fork();
    if (child == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        _exit(ConnectAndDisconnect() ? 0 : 1);
    }
    int status = -1;
    for (int i = 0; i < 1000 && waitpid(child, &status, WNOHANG) == 0; ++i) {
        Pause(10);
    }
    if (status == -1) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        fprintf(stderr, "the child's connect did not finish\n");
        _exit(2);
    }
    _exit(WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 3);
}

int main(int argc, char** argv)
{
    if (argc < 4) {
        return 9;
    }
    if (strcmp(argv[3], "execd") == 0) {
        printf("exec'd program\n");
        return 0;
    }
    if (!Load(argv[1])) {
        fprintf(stderr, "cannot load %s\n", argv[1]);
        return 8;
    }
    port = atoi(argv[2]);
    const char* scenario = argv[3];
    if (strcmp(scenario, "broken-pipe") == 0) {
        return BrokenPipe();
    }
    if (strcmp(scenario, "closed-standard") == 0) {
        return ClosedStandard();
    }
    if (strcmp(scenario, "data-file") == 0 && argc > 4) {
        return DataFile(argv[4]);
    }
    if (strcmp(scenario, "daemon") == 0) {
        return Daemon();
    }
    if (strcmp(scenario, "exec") == 0) {
        return Exec(argv);
    }
    if (strcmp(scenario, "fork") == 0) {
        return Fork();
    }
    if (strcmp(scenario, "fork-in-probe") == 0) {
        return ForkInProbe();
    }
    return 9;
}
