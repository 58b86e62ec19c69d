'use strict';
// Vantoril from Node.js: a TCP client connection through the Vantoril library, called through koffi.
// 32-bit Windows exports the decorated stdcall names (_QBL_Connect@8), 64-bit Windows and Linux the
// plain ones. Connecting first probes the host with ICMP echo requests; the library prints its
// ping-style lines on standard output.

const fs = require('fs');
const os = require('os');
const path = require('path');
const koffi = require('koffi');

const windows = process.platform === 'win32';
const OVERRIDE = 'VANTORIL_LIBRARY';
// The socket error codes that Node.js names, as WSAGetLastError (Windows) or errno (Linux) gives them; a
// receive past the time-out leaves EAGAIN on Linux.
const ERRNO = os.constants.errno;
const CODE_NAMES = windows
  ? { 10061: 'ECONNREFUSED', 10054: 'ECONNRESET', 10060: 'ETIMEDOUT' }
  : { [ERRNO.ECONNREFUSED]: 'ECONNREFUSED', [ERRNO.ECONNRESET]: 'ECONNRESET', [ERRNO.ETIMEDOUT]: 'ETIMEDOUT',
      [ERRNO.EAGAIN]: 'ETIMEDOUT' };
const COUNT_AT_MOST = 0x7fffffff;
const MS_AT_MOST = 0xffffffff;

// Plain name, parameter types, argument bytes on 32-bit Windows. Every result is an int; buffers and
// the size variable are Buffers and an Int32Array, which koffi hands over by address.
const FUNCTIONS = {
  connect: ['QBL_Connect', ['const char *', 'int'], 8],
  disconnect: ['QBL_Disconnect', ['int'], 4],
  setTimeout: ['QBL_SetTimeout', ['int', 'uint32_t'], 8],
  send: ['QBL_Send', ['int', 'const void *', 'int'], 12],
  recv: ['QBL_Recv', ['int', 'void *', 'int *'], 12],
  recvExpect: ['QBL_RecvExpectSizeData', ['int', 'void *', 'int'], 12],
};

const RUNTIME_IDS = {
  'win32-ia32': 'win-x86', 'win32-x64': 'win-x64', 'linux-x64': 'linux-x64', 'linux-arm64': 'linux-arm64',
  'linux-arm': 'linux-arm',
};

/** The platform as .NET and the release archive name it: win-x86, win-x64, linux-x64, linux-arm64, linux-arm. */
function runtimeId() {
  const rid = RUNTIME_IDS[`${process.platform}-${process.arch}`];
  if (!rid) throw new Error(`Vantoril has no library for ${process.platform} on ${process.arch}`);
  return rid;
}

// The library's names: the shared object under its soname first, as the package carries it.
const FILE_NAMES = windows ? ['Vantoril.dll'] : ['libVantoril.so.1', 'libVantoril.so'];

/** The files the library may be, in order: the package's own prebuilds, then the release archive's. */
function places() {
  const folders = [path.join(__dirname, 'prebuilds', `${process.platform}-${process.arch}`)];
  const rid = RUNTIME_IDS[`${process.platform}-${process.arch}`];
  // The release archive: bindings/node/ beside runtimes/<rid>/native/.
  if (rid) folders.push(path.join(__dirname, '..', '..', 'runtimes', rid, 'native'));
  return folders.flatMap((folder) => FILE_NAMES.map((name) => path.join(folder, name)));
}

/**
 * Where the library is looked for, in order, when no path is given: the file VANTORIL_LIBRARY names (and
 * nothing else when it is set), the package's prebuilt one, the release archive's, the system's search.
 */
function candidates() {
  if (process.env[OVERRIDE]) return [process.env[OVERRIDE]];
  return places().filter((candidate) => fs.existsSync(candidate)).concat(FILE_NAMES[0]);
}

function notFound(error) {
  const where = process.env[OVERRIDE]
    ? `${OVERRIDE}=${process.env[OVERRIDE]}`
    : places().concat(`the system's search for ${FILE_NAMES[0]}`).join(', ');
  const advice = process.env[OVERRIDE]
    ? `set ${OVERRIDE} to the library's path, or unset it to search the usual places`
    : `set ${OVERRIDE} to the library's path`;
  const failure = new Error(`Vantoril: could not load the library (${error.message}); looked in: ${where}; ${advice}`);
  failure.code = 'ENOENT';
  return failure;
}

function open(where, given) {
  try {
    return koffi.load(where);
  } catch (error) {
    if (given) throw error;
    throw notFound(error);
  }
}

const libraries = new Map();

function load(libraryPath) {
  const where = libraryPath || candidates()[0];
  if (!libraries.has(where)) {
    const lib = open(where, Boolean(libraryPath));
    const decorated = windows && process.arch === 'ia32';
    const functions = {};
    for (const [key, [name, parameters, size]] of Object.entries(FUNCTIONS)) {
      // stdcall matters on 32-bit Windows only; koffi ignores it elsewhere.
      functions[key] = lib.func('__stdcall', decorated ? `_${name}@${size}` : name, 'int', parameters);
    }
    functions.error = errorReader();
    libraries.set(where, functions);
  }
  return libraries.get(where);
}

// The platform's socket error code: WSAGetLastError on Windows (koffi keeps each call's last error for
// the next one), errno on Linux.
function errorReader() {
  if (!windows) {
    return { clear: () => koffi.errno(0), read: () => koffi.errno() };
  }
  const ws2 = koffi.load('ws2_32.dll');
  const get = ws2.func('int __stdcall WSAGetLastError(void)');
  const set = ws2.func('void __stdcall WSASetLastError(int code)');
  return { clear: () => set(0), read: () => get() };
}

/**
 * A call of the library failed; errno holds the platform's socket error code (0 if none was set), code its
 * Node.js name (ECONNREFUSED, ECONNRESET, ETIMEDOUT) or EVANTORIL for any other.
 */
class VantorilError extends Error {
  constructor(message, errno, code) {
    super(`${message} (socket error ${errno})`);
    this.name = 'VantorilError';
    this.errno = errno;
    this.code = code || CODE_NAMES[errno] || 'EVANTORIL';
  }
}

/** The peer closed the connection before receiveExactly had all the bytes it asked for. */
class ConnectionClosedError extends VantorilError {
  constructor(expected) {
    super(`the peer closed the connection before ${expected} bytes arrived`, 0, 'ECONNCLOSED');
    this.name = 'ConnectionClosedError';
    this.expected = expected;
  }
}

function toBytes(data) {
  if (typeof data === 'string') return Buffer.from(data, 'utf8');
  if (Buffer.isBuffer(data)) return data;
  if (ArrayBuffer.isView(data)) return Buffer.from(data.buffer, data.byteOffset, data.byteLength);
  if (data instanceof ArrayBuffer) return Buffer.from(data);
  throw new TypeError('send takes a Buffer, a typed array, an ArrayBuffer or a string');
}

function checkCount(count) {
  if (!Number.isInteger(count) || count < 0 || count > COUNT_AT_MOST) {
    throw new RangeError(`a byte count is an integer from 0 to ${COUNT_AT_MOST}, not ${count}`);
  }
}

/** One TCP connection through the library. Close it in a finally block (or with `using`). */
class Connection {
  constructor(options = {}) {
    this._lib = load(options.library);
    this._handle = 0;
    this._timeout = null;
  }

  get connected() {
    return this._handle !== 0;
  }

  /** Probes the host, then connects to host:port (a dotted IPv4 address). */
  connect(host, port) {
    if (this._handle) throw new Error('this connection is already open');
    this._lib.error.clear();
    const handle = this._lib.connect(host, port);
    if (handle === 0) throw this._failure(`could not connect to ${host}:${port}`);
    this._handle = handle;
    if (this._timeout !== null) this.timeout = this._timeout;
  }

  /** Milliseconds that each receive may wait; null: no bound (the default). */
  get timeout() {
    return this._timeout;
  }

  set timeout(milliseconds) {
    if (milliseconds !== null && !(Number.isInteger(milliseconds) && milliseconds > 0 && milliseconds <= MS_AT_MOST)) {
      throw new RangeError(`a time-out is null or a whole number of milliseconds above 0, not ${milliseconds}`);
    }
    this._timeout = milliseconds;
    if (this._handle) {
      this._call('setTimeout', 'could not set the time-out', this._handle, milliseconds || 0);
    }
  }

  /** Sends every byte of data (a Buffer, a typed array or a string, sent as UTF-8). */
  send(data) {
    const bytes = toBytes(data);
    this._call('send', `could not send ${bytes.length} bytes`, this._open(), bytes, bytes.length);
  }

  /** Receives once, at most maxBytes; an empty Buffer when the peer has closed the connection. */
  receive(maxBytes) {
    checkCount(maxBytes);
    const buffer = Buffer.alloc(Math.max(maxBytes, 1));
    const size = new Int32Array([maxBytes]);
    this._call('recv', 'could not receive', this._open(), buffer, size);
    return buffer.subarray(0, size[0]);
  }

  /** Receives exactly count bytes; ConnectionClosedError when the peer closes first. */
  receiveExactly(count) {
    checkCount(count);
    const buffer = Buffer.alloc(Math.max(count, 1));
    const handle = this._open();
    this._lib.error.clear();
    if (this._lib.recvExpect(handle, buffer, count) !== 1) {
      // Without a socket error, the receives stopped because the peer had closed.
      if (this._lib.error.read() === 0) throw new ConnectionClosedError(count);
      throw this._failure(`could not receive ${count} bytes`);
    }
    return buffer.subarray(0, count);
  }

  /** Closes the connection; closing a closed connection does nothing. */
  close() {
    const handle = this._handle;
    this._handle = 0;
    if (handle) {
      this._lib.error.clear();
      if (this._lib.disconnect(handle) !== 0) throw this._failure('could not close the connection');
    }
  }

  _open() {
    if (!this._handle) throw new Error('the connection is not open');
    return this._handle;
  }

  _call(name, what, ...args) {
    this._lib.error.clear();
    if (this._lib[name](...args) !== 1) throw this._failure(what);
  }

  _failure(what) {
    return new VantorilError(what, this._lib.error.read());
  }
}

if (typeof Symbol.dispose === 'symbol') {
  Connection.prototype[Symbol.dispose] = Connection.prototype.close;
}

/** A connection to host:port, open; options: { timeout (ms), library (path) }. */
function connect(host, port, options = {}) {
  const connection = new Connection(options);
  connection.timeout = options.timeout === undefined ? null : options.timeout;
  connection.connect(host, port);
  return connection;
}

module.exports = { Connection, ConnectionClosedError, VantorilError, connect, candidates, runtimeId };
