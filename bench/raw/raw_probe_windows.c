/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 The Vantoril developers */

/* The raw probe's system calls on Windows (run under Wine here): Winsock's raw ICMP socket. */
#include <winsock2.h>
#include <windows.h>

#include <string.h>

#include "raw_probe.h"
#include "raw_probe_platform.h"

/* Gives 1 on success; Winsock refuses the socket calls below until a start-up has succeeded. */
int raw_probe_start(void)
{
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

/* Dividing the frequency first gives counts per millisecond: at 10,000,000 a second the divisor is
   10,000, so 25,000,000 counts read as 2500. The result wraps at 2^32 ms, about 49.7 days, so
   compare two readings by unsigned subtraction. */
uint32_t raw_tick_ms(void)
{
    LARGE_INTEGER now, frequency;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    return (uint32_t)(uint64_t)(now.QuadPart / (frequency.QuadPart / 1000));
}

int raw_icmp_open(raw_icmp* icmp, int kinds, int* error)
{
    SOCKET s;
    *error = 0;
    /* kinds is a bit mask; without the raw bit no socket is opened and icmp stays unwritten. */
    if (!(kinds & RAW_PROBE_RAW)) {
        *error = WSAEPROTONOSUPPORT; /* Winsock has raw ICMP sockets only */
        return 0;
    }
    s = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (s == INVALID_SOCKET) {
        *error = WSAGetLastError();
        return 0;
    }
    icmp->s = (intptr_t)s;
    icmp->kind = RAW_PROBE_RAW;
    return 1;
}

int raw_icmp_send(raw_icmp* icmp, uint32_t address, const unsigned char* message, int length)
{
    struct sockaddr_in where;
    memset(&where, 0, sizeof where);
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = address;
    /* A short send and SOCKET_ERROR both differ from length, so either gives 0. */
    return sendto((SOCKET)icmp->s, (const char*)message, length, 0, (struct sockaddr*)&where, sizeof where) ==
        length;
}

int raw_icmp_wait(raw_icmp* icmp, int timeout_ms)
{
    fd_set readable;
    /* 1500 ms splits into 1 s and 500,000 microseconds. */
    struct timeval limit = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    int result;
    FD_ZERO(&readable);
    FD_SET((SOCKET)icmp->s, &readable);
    /* Winsock ignores the first argument, so 1 serves for any socket value. */
    result = select(1, &readable, NULL, NULL, &limit);
    return result == SOCKET_ERROR ? -1 : result > 0;
}

int raw_icmp_receive(raw_icmp* icmp, unsigned char* buffer, int capacity, uint32_t* from)
{
    struct sockaddr_in sender;
    int length = sizeof sender;
    /* A raw IPv4 socket delivers the IP header ahead of the ICMP message, so capacity must cover
       both. */
    int got = recvfrom((SOCKET)icmp->s, (char*)buffer, capacity, 0, (struct sockaddr*)&sender, &length);
    if (got == SOCKET_ERROR && WSAGetLastError() == WSAEMSGSIZE) {
        got = capacity; /* cut: judged by the bytes that arrived, which cannot be a whole echo */
    }
    *from = got >= 0 ? sender.sin_addr.s_addr : 0;
    return got;
}

void raw_icmp_close(raw_icmp* icmp) { closesocket((SOCKET)icmp->s); }
