// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

/// <reference types="node" />
// Vantoril from Node.js: a TCP client connection through Vantoril.dll or libVantoril.so.

import { EventEmitter } from 'events';

export interface ConnectionOptions {
  /** Path of Vantoril.dll or libVantoril.so; by default VANTORIL_LIBRARY, then the package's prebuilds/. */
  library?: string;
}

export interface ConnectOptions extends ConnectionOptions {
  /**
   * Milliseconds that each receive may wait, and the TCP connect after the probe where the library has
   * QBL_ConnectWithin (Linux, 64-bit Windows) and no connectTimeout is given; null or absent: no bound.
   */
  timeout?: number | null;
  /**
   * Milliseconds that the TCP connect after the probe may take (ETIMEDOUT after them), whatever timeout
   * is. Linux and 64-bit Windows only: where the library has no QBL_ConnectWithin (the 32-bit DLL) a
   * number throws a TypeError with code ERR_VANTORIL_NO_CONNECT_WITHIN.
   */
  connectTimeout?: number | null;
}

/** The Node.js names of the socket error codes; EVANTORIL for any other failure. */
export type ErrorCode =
  | 'ECONNREFUSED' | 'ECONNRESET' | 'ECONNABORTED' | 'ETIMEDOUT' | 'EHOSTUNREACH' | 'ENETUNREACH' | 'ENETDOWN'
  | 'EPIPE' | 'ECONNCLOSED' | 'ERR_SOCKET_CLOSED' | 'EPROBESLOW' | 'ENOTFOUND' | 'EPROBESOCKET' | 'EVANTORIL';

/** The kind of a failure, the same in the Python and C# bindings. */
export type ErrorKind =
  | 'refused' | 'reset' | 'aborted' | 'unreachable' | 'timeout' | 'broken-pipe' | 'host-not-found' | 'slow-host'
  | 'probe-socket' | 'closed' | 'peer-closed' | 'other';

/** A call of the library failed. */
export class VantorilError extends Error {
  /** The platform's socket error code: WSAGetLastError on Windows, errno on Linux; 0 if none was set. */
  readonly errno: number;
  /**
   * The code as Node.js names it (ETIMEDOUT also for a connect past its deadline and a receive past the
   * time-out), 'ECONNCLOSED' for a receive cut short, 'ERR_SOCKET_CLOSED' for a call on a connection this
   * process closed, a probe's refusal (see ProbeRefusedError), 'EVANTORIL' for any other failure.
   */
  readonly code: ErrorCode;
  /** The failure's kind, as every binding names it. */
  readonly kind: ErrorKind;
}

/** This process closed the connection before or while the call ran (close, `using`, exit). */
export class ClosedError extends VantorilError {
  readonly code: 'ERR_SOCKET_CLOSED';
  readonly kind: 'closed';
}

/** The peer closed the connection before receiveExactly had all the bytes it asked for. */
export class ConnectionClosedError extends VantorilError {
  readonly code: 'ECONNCLOSED';
  readonly expected: number;
}

/** The probe refused the host, so no TCP connection was tried. */
export class ProbeRefusedError extends VantorilError {
  readonly code: 'EPROBESLOW' | 'ENOTFOUND' | 'EPROBESOCKET';
  /** slow: last round trip over 1000 ms; not-resolved; socket: the probe's own socket. */
  readonly reason: 'slow' | 'not-resolved' | 'socket';
}

/** One TCP connection through the library. Close it in a finally block (or with `using`). */
export class Connection {
  constructor(options?: ConnectionOptions);
  readonly connected: boolean;
  /**
   * Probes the host, then connects to host:port: a dotted IPv4 address, or a host name where the library
   * has QBL_ConnectWithin (Linux, 64-bit Windows; elsewhere a name throws a TypeError with code
   * ERR_VANTORIL_NO_CONNECT_WITHIN); a port from 0 to 65535.
   */
  connect(host: string, port: number): void;
  /** connect, off the event loop. */
  connectAsync(host: string, port: number): Promise<void>;
  /**
   * Milliseconds that each receive may wait, and the TCP connect after the probe where the library has
   * QBL_ConnectWithin and connectTimeout is null; null: no bound (the default).
   */
  timeout: number | null;
  /** Milliseconds that the TCP connect after the probe may take; null: timeout's (the default). */
  connectTimeout: number | null;
  /** Sends every byte, or throws; a string goes as UTF-8. */
  send(data: Buffer | ArrayBufferView | ArrayBuffer | string): void;
  /** send, off the event loop. */
  sendAsync(data: Buffer | ArrayBufferView | ArrayBuffer | string): Promise<void>;
  /** Receives once, at most maxBytes; an empty Buffer when the peer has closed the connection. */
  receive(maxBytes: number): Buffer;
  /** receive, off the event loop. */
  receiveAsync(maxBytes: number): Promise<Buffer>;
  /** Receives exactly count bytes; throws ConnectionClosedError when the peer closes first. */
  receiveExactly(count: number): Buffer;
  /** receiveExactly, off the event loop. */
  receiveExactlyAsync(count: number): Promise<Buffer>;
  /**
   * Closes the connection; closing a closed connection does nothing. Calls still running on it reject at
   * once with ClosedError; the handle goes back to the library when the last of them has returned.
   */
  close(): void;
  [Symbol.dispose](): void;
  [Symbol.asyncDispose](): Promise<void>;
}

/** A connection to host:port, open. */
export function connect(host: string, port: number, options?: ConnectOptions): Connection;

/** connect, off the event loop: a Promise of the open connection. */
export function connectAsync(host: string, port: number, options?: ConnectOptions): Promise<Connection>;

/**
 * Where the library's lines go: 'stdout' (the default), null (nowhere), a function called once per
 * non-empty line, or 'event' (the 'line' event of `output`). On Windows fixed at the DLL's first load.
 * The main thread's choice, for the whole process: in a worker thread it throws ERR_VANTORIL_OUTPUT_WORKER.
 */
export function setOutput(target: 'stdout' | 'event' | null | ((line: string) => void)): void;

/** Emits 'line' (one non-empty line of the library's text) after setOutput('event'). */
export interface OutputEmitter extends EventEmitter {
  on(event: 'line', listener: (line: string) => void): this;
  once(event: 'line', listener: (line: string) => void): this;
  off(event: 'line', listener: (line: string) => void): this;
  addListener(event: 'line', listener: (line: string) => void): this;
  removeListener(event: 'line', listener: (line: string) => void): this;
}

export const output: OutputEmitter;

/** Where the library is looked for, in order, when no path is given. */
export function candidates(): string[];

/** The platform as the release archive names it. */
export function runtimeId(): 'win-x86' | 'win-x64' | 'linux-x64' | 'linux-arm64' | 'linux-arm';
