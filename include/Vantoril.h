/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 The Vantoril developers */

/* Vantoril: a minimal TCP client transport. Vantoril.dll for 32-bit and 64-bit Windows processes, one
 * DLL of the same name for each (a process loads the one of its own architecture), and libVantoril.so
 * for Linux, which exports the six plain names, QBL_ConnectWithin and QBL_SetOutput. This header serves
 * all three as it stands.
 *
 * 32-bit DLL: every function uses the standard calling convention and is exported only under its
 * decorated name (_QBL_Connect@8 and so on, ordinals 1-6). It has no QBL_ConnectWithin.
 * 64-bit DLL: x64 has one calling convention and no decoration; the plain names (QBL_Connect and so
 * on) are exported at ordinals 1-6, and the 32-bit decorated names at 7-12 as aliases of the same
 * functions, so that lookups written for the 32-bit DLL work unchanged; QBL_ConnectWithin follows at
 * 13.
 * Link against the import library of the DLL's architecture, or look the names up. The handle, the
 * counts and the results are 32-bit ints in both; buffers and strings are addresses of the process's
 * own width. Every call blocks its thread until it is done.
 *
 * Linux: the handle is the socket's file descriptor, always 3 or above. The probe's lines are written
 * unbuffered, each message with one write to descriptor 1 as it is at that moment (as printf's
 * standard output: closed or redirected, the text goes along), or to the descriptor QBL_SetOutput
 * chose, and a reader that has gone never raises SIGPIPE. */
#ifndef VANTORIL_H
#define VANTORIL_H

#define VANTORIL_VERSION_MAJOR 1
#define VANTORIL_VERSION_MINOR 0
#define VANTORIL_VERSION_PATCH 5
#define VANTORIL_VERSION "1.0.5"

#ifndef WINAPI
#ifdef _WIN32
#define WINAPI __stdcall
#else
#define WINAPI /* no calling convention of its own outside Windows */
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Probes the host with up to three ICMP echo requests (ping-style lines on standard output; about 15 s
 * at worst), then connects to host:port (dotted IPv4, low 16 bits of port). Returns the connected
 * socket as the connection handle, which carries one Winsock start-up until QBL_Disconnect, or 0 when
 * nothing was connected and nothing is held. A null host returns 0 at once.
 * Why a 0, on Linux: errno is EINVAL for a null host, ENXIO when the probe could not resolve the host,
 * ETIME when the probe refused it (its last measured round trip was over 1000 ms), EPROTO when the
 * probe's own ICMP socket could not be opened or closed (its printed line carries the system's reason);
 * any other code is the TCP step's own (ECONNREFUSED, ETIMEDOUT, EHOSTUNREACH, ...), which connect()
 * never gives as one of the four above. On Windows the Winsock code is TCP's own after a failed
 * connect, 0 after the probe refused a slow host (no call failed), and the resolver's or the socket's
 * code after the probe's other refusals.
 * The probe counts a datagram only as a whole echo of one of its own requests from the host (the
 * request's 48 bytes back, its checksum right); anything else (other programs' replies, ICMP errors,
 * datagrams cut, padded, damaged or altered) is skipped without a line, the same on every platform. */
int WINAPI QBL_Connect(const char* host, int port);

#if !defined(_WIN32) || defined(_WIN64)
#define VANTORIL_HAS_CONNECT_WITHIN 1
/* Linux and the 64-bit DLL only (VANTORIL_HAS_CONNECT_WITHIN tells a client that it is there). The same
 * probe, lines and outcomes as QBL_Connect, then a TCP connect to the address that the probe resolved:
 * a host name that resolves connects too, where QBL_Connect takes a dotted address only. The connect
 * gives up once timeoutMs milliseconds have passed since it began, returning 0 with the platform's
 * time-out code (ETIMEDOUT, WSAETIMEDOUT); 0 means no deadline, the system's own time-out as in
 * QBL_Connect (over two minutes on Linux for a host that never answers). The probe comes first and is
 * not counted: a host that answers no echo request costs its 5 s, then the deadline. The returned socket
 * is blocking, as QBL_Connect's, and is disconnected with QBL_Disconnect. The error codes after a 0 are
 * QBL_Connect's. Without rights for the probe's ICMP socket the probe passes the host before resolving
 * it: the name is then resolved for the connect, and one that does not resolve leaves ENXIO (Windows:
 * the resolver's code), as the probe's refusal of it does. */
int WINAPI QBL_ConnectWithin(const char* host, int port, unsigned int timeoutMs);
#endif

/* Closes the connection and releases its Winsock start-up. Returns 0 on success and -1 (SOCKET_ERROR)
 * on failure: the reverse of the success flag that the other functions return. 0, -1 and a value that
 * names no socket (a handle already disconnected) release nothing and return -1.
 * A handle is the socket's own number, and the system may give a freed number to the next socket at
 * once (Linux always does): a second disconnect of a stale handle closes whatever socket now has that
 * number. Disconnect each handle once, then forget it. */
int WINAPI QBL_Disconnect(int handle);

/* Puts the socket in blocking mode and bounds every later receive by timeoutMs milliseconds
 * (0: no bound). Returns 1 on success, 0 on failure. A handle that is no socket fails and is left as it
 * was (Linux: ENOTSOCK, its flags unchanged). */
int WINAPI QBL_SetTimeout(int handle, unsigned int timeoutMs);

/* Sends all length bytes of data. Returns 1 when all went out, 0 on failure. */
int WINAPI QBL_Send(int handle, const char* data, int length);

/* Receives once, at most *size bytes. On return *size holds the count received, 0 when the peer has
 * closed, or -1 on failure or time-out. Returns 1 when *size is not negative, else 0. A null buffer or
 * a null size address returns 0 without receiving.
 * A receive of zero bytes (*size 0) takes nothing: it waits until data is waiting or the peer has
 * closed (1, *size 0: readable, not necessarily closed), or fails at the time-out (0, *size -1). */
int WINAPI QBL_Recv(int handle, char* buffer, int* size);

/* Receives exactly expected bytes into buffer. Returns 1 only when all of them are there; 0 on failure,
 * time-out, or when the peer closes first (what arrived lies at the start of buffer). An expected count
 * of 0 is one receive of zero bytes, as QBL_Recv describes. */
int WINAPI QBL_RecvExpectSizeData(int handle, char* buffer, int expected);

#ifndef _WIN32
/* Linux only. From the next message on, the library's text goes to fd instead of descriptor 1: each
 * message one write, whole, waiting while the descriptor is full (also when it is non-blocking), never
 * raising SIGPIPE. -1 discards the text; 1 restores standard output (descriptor 1 as it is at each
 * message). Any other fd is duplicated: the library writes to a descriptor of its own (above 2,
 * close-on-exec), closed when the output is chosen again, so the caller may close fd at once. Returns 1,
 * or 0 with errno EBADF when fd is not an open descriptor (EMFILE when no descriptor is left for the
 * duplicate); the output is then as it was. */
int WINAPI QBL_SetOutput(int fd);
#endif

#ifdef __cplusplus
}
#endif

#endif /* VANTORIL_H */
