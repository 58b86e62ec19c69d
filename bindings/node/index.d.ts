// Vantoril from Node.js: a TCP client connection through Vantoril.dll or libVantoril.so.

export interface ConnectionOptions {
  /** Path of Vantoril.dll or libVantoril.so; by default VANTORIL_LIBRARY, then the package's prebuilds/. */
  library?: string;
}

export interface ConnectOptions extends ConnectionOptions {
  /** Milliseconds that each receive may wait; null or absent: no bound. */
  timeout?: number | null;
}

/** A call of the library failed. */
export class VantorilError extends Error {
  /** The platform's socket error code: WSAGetLastError on Windows, errno on Linux; 0 if none was set. */
  readonly errno: number;
  /**
   * 'ECONNREFUSED', 'ECONNRESET' or 'ETIMEDOUT' (also a receive past the time-out) as Node.js names them,
   * 'ECONNCLOSED' for a receive cut short, 'EVANTORIL' for any other failure.
   */
  readonly code: 'ECONNREFUSED' | 'ECONNRESET' | 'ETIMEDOUT' | 'ECONNCLOSED' | 'EVANTORIL';
}

/** The peer closed the connection before receiveExactly had all the bytes it asked for. */
export class ConnectionClosedError extends VantorilError {
  readonly code: 'ECONNCLOSED';
  readonly expected: number;
}

/** One TCP connection through the library. Close it in a finally block (or with `using`). */
export class Connection {
  constructor(options?: ConnectionOptions);
  readonly connected: boolean;
  /** Probes the host (ping-style lines on standard output), then connects to host:port (dotted IPv4). */
  connect(host: string, port: number): void;
  /** Milliseconds that each receive may wait; null: no bound (the default). */
  timeout: number | null;
  /** Sends every byte; a string goes as UTF-8. */
  send(data: Buffer | ArrayBufferView | ArrayBuffer | string): void;
  /** Receives once, at most maxBytes; an empty Buffer when the peer has closed the connection. */
  receive(maxBytes: number): Buffer;
  /** Receives exactly count bytes; throws ConnectionClosedError when the peer closes first. */
  receiveExactly(count: number): Buffer;
  /** Closes the connection; closing a closed connection does nothing. */
  close(): void;
  [Symbol.dispose](): void;
}

/** A connection to host:port, open. */
export function connect(host: string, port: number, options?: ConnectOptions): Connection;

/** Where the library is looked for, in order, when no path is given. */
export function candidates(): string[];

/** The platform as the release archive names it. */
export function runtimeId(): 'win-x86' | 'win-x64' | 'linux-x64' | 'linux-arm64' | 'linux-arm';
