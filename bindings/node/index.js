// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

'use strict';
// Vantoril from Node.js: a TCP client connection through the Vantoril library, called through koffi.
// 32-bit Windows exports the decorated stdcall names (_QBL_Connect@8), 64-bit Windows and Linux the
// plain ones. Connecting first probes the host with ICMP echo requests; the library prints its
// ping-style lines on standard output unless setOutput chose otherwise.

const { EventEmitter } = require('events');
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');
const koffi = require('koffi');

const windows = process.platform === 'win32';
const OVERRIDE = 'VANTORIL_LIBRARY';
const ERRNO = os.constants.errno;
// The socket error codes of the transfers that Node.js names, as WSAGetLastError (Windows) or errno (Linux)
// gives them. A receive past the time-out leaves EAGAIN on Linux. Winsock's shut-down socket is libuv's EPIPE.
const TRANSFER_CODES = windows
  ? { 10061: 'ECONNREFUSED', 10054: 'ECONNRESET', 10060: 'ETIMEDOUT', 10053: 'ECONNABORTED', 10058: 'EPIPE',
      10065: 'EHOSTUNREACH', 10051: 'ENETUNREACH' }
  : { [ERRNO.ECONNREFUSED]: 'ECONNREFUSED', [ERRNO.ECONNRESET]: 'ECONNRESET', [ERRNO.ETIMEDOUT]: 'ETIMEDOUT',
      [ERRNO.EAGAIN]: 'ETIMEDOUT', [ERRNO.ECONNABORTED]: 'ECONNABORTED', [ERRNO.EPIPE]: 'EPIPE',
      [ERRNO.EHOSTUNREACH]: 'EHOSTUNREACH', [ERRNO.ENETUNREACH]: 'ENETUNREACH' };
// A failed connect's codes: TCP's own, never EAGAIN (a resolver's leftover is no time-out).
const CONNECT_CODES = Object.fromEntries(Object.entries(TRANSFER_CODES)
  .filter(([errno]) => windows || Number(errno) !== ERRNO.EAGAIN));
// The Linux library's errno for each refusal of its probe: reason and code.
const PROBE_REFUSALS = windows ? {} : {
  [ERRNO.ETIME]: ['slow', 'EPROBESLOW', 'the host answered too slowly (last round trip over 1000 ms)'],
  [ERRNO.ENXIO]: ['not-resolved', 'ENOTFOUND', 'the host did not resolve'],
  [ERRNO.EPROTO]: ['socket', 'EPROBESOCKET', "the probe's own ICMP socket failed"],
};
const COUNT_AT_MOST = 0x7fffffff;
const MS_AT_MOST = 0xffffffff;
const PORT_AT_MOST = 65535;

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

// ---- Where the library's lines go ----------------------------------------------------------------------

/** Emits 'line' with each line of the library's text after setOutput('event'). */
const output = new EventEmitter();
let outputKind = 'stdout'; // 'stdout', 'nowhere' or 'lines'
let deliver = null; // the function that takes each line when outputKind is 'lines'
let partial = ''; // the text after the last line break read so far
let lineSource = null; // the pipe the library writes lines into, made at the first need

function takeText(text) {
  const pieces = (partial + text).split('\n');
  partial = pieces.pop();
  for (const piece of pieces) handOn(piece.endsWith('\r') ? piece.slice(0, -1) : piece);
}

// The probe's blank separator lines carry nothing; a logger that throws fails as an event handler would,
// without stopping the lines after it or the call that printed them.
function handOn(line) {
  if (line === '' || !deliver) return;
  try {
    deliver(line);
  } catch (error) {
    process.nextTick(() => { throw error; });
  }
}

function drainLines() {
  if (lineSource) lineSource.drain();
}

// Linux: a pipe whose write end the library is given with QBL_SetOutput. A libuv stream reads it while the
// event loop runs (unreferenced: it never keeps the process alive); after each call and at exit the binding
// also reads it to the end itself, so lines come before the call returns and none is lost at exit.
function linuxPipe() {
  const libc = koffi.load('libc.so.6');
  const pipe2 = libc.func('int pipe2(_Out_ int *fds, int flags)');
  const fds = new Int32Array(2);
  if (pipe2(fds, 0o2000000 /* O_CLOEXEC */) !== 0) throw new Error(`could not make a pipe (errno ${koffi.errno()})`);
  const [readFd, writeFd] = fds;
  const stream = new net.Socket({ fd: readFd, readable: true, writable: false });
  stream.on('data', (chunk) => takeText(chunk.toString('latin1')));
  stream.unref();
  const chunk = Buffer.alloc(65536);
  return {
    writeFd,
    // libuv made the read end non-blocking: reading to EAGAIN takes what is there and no more.
    drain() {
      for (;;) {
        let count;
        try {
          count = fs.readSync(readFd, chunk, 0, chunk.length, null);
        } catch (error) {
          if (error.code === 'EAGAIN') return;
          throw error;
        }
        if (count === 0) return;
        takeText(chunk.toString('latin1', 0, count));
      }
    },
  };
}

// Windows: the DLL binds its stream to the standard output handle of the moment it is loaded, so the handle
// is set just around the load. Lines go through an anonymous pipe that the binding reads itself after each
// call and at exit (the DLL writes a pipe in 4 KiB batches and the rest at unload).
let kernel32 = null;
function windowsApi() {
  if (!kernel32) {
    const k = koffi.load('kernel32.dll');
    kernel32 = {
      GetStdHandle: k.func('void * __stdcall GetStdHandle(uint32_t which)'),
      SetStdHandle: k.func('bool __stdcall SetStdHandle(uint32_t which, void *handle)'),
      CreatePipe: k.func('bool __stdcall CreatePipe(_Out_ void **read, _Out_ void **write, void *attributes, ' +
        'uint32_t size)'),
      CreateFileW: k.func('void * __stdcall CreateFileW(str16 name, uint32_t access, uint32_t share, ' +
        'void *attributes, uint32_t disposition, uint32_t flags, void *template)'),
      CloseHandle: k.func('bool __stdcall CloseHandle(void *handle)'),
      PeekNamedPipe: k.func('bool __stdcall PeekNamedPipe(void *pipe, void *buffer, uint32_t size, void *read, ' +
        '_Out_ uint32_t *available, void *left)'),
      ReadFile: k.func('bool __stdcall ReadFile(void *file, _Out_ uint8_t *buffer, uint32_t size, ' +
        '_Out_ uint32_t *read, void *overlapped)'),
    };
  }
  return kernel32;
}

const STD_OUTPUT_HANDLE = 0xfffffff5; // (DWORD)-11
const PIPE_SIZE = 1 << 20;

function windowsPipe() {
  const api = windowsApi();
  const read = [null];
  const write = [null];
  if (!api.CreatePipe(read, write, null, PIPE_SIZE)) throw new Error('could not make a pipe for the lines');
  const chunk = Buffer.alloc(65536);
  const count = [0];
  return {
    writeHandle: write[0],
    closeWriteEnd() {
      api.CloseHandle(write[0]);
    },
    // Only what is there: a read of an empty pipe would wait for the next batch.
    drain() {
      for (;;) {
        const available = [0];
        if (!api.PeekNamedPipe(read[0], null, 0, null, available, null) || available[0] === 0) return;
        if (!api.ReadFile(read[0], chunk, Math.min(available[0], chunk.length), count, null)) return;
        takeText(chunk.toString('latin1', 0, count[0]));
      }
    },
  };
}

function nulHandle() {
  const api = windowsApi();
  // GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING
  const handle = api.CreateFileW('NUL', 0x40000000, 3, null, 3, 0, null);
  if (koffi.address(handle) === (1n << BigInt(8 * koffi.sizeof('void *'))) - 1n) throw new Error('could not open NUL');
  return handle;
}

// Loads a DLL with the standard output handle the output choice asks for, and restores the handle at once.
function loadWindows(where) {
  if (outputKind === 'stdout') return koffi.load(where);
  const api = windowsApi();
  let handle;
  let release;
  if (outputKind === 'nowhere') {
    handle = nulHandle();
    release = () => api.CloseHandle(handle);
  } else {
    if (!lineSource) lineSource = windowsPipe();
    handle = lineSource.writeHandle;
    release = () => {};
  }
  const previous = api.GetStdHandle(STD_OUTPUT_HANDLE);
  api.SetStdHandle(STD_OUTPUT_HANDLE, handle);
  try {
    return koffi.load(where);
  } finally {
    api.SetStdHandle(STD_OUTPUT_HANDLE, previous);
    // The DLL took a duplicate of its own.
    release();
  }
}

// Linux: the descriptor QBL_SetOutput is given for the current choice.
function outputDescriptor() {
  if (outputKind === 'stdout') return 1;
  if (outputKind === 'nowhere') return -1;
  if (!lineSource) lineSource = linuxPipe();
  return lineSource.writeFd;
}

function applyOutput(functions) {
  if (!functions.setOutput) {
    functions.setOutput = functions.lib.func('QBL_SetOutput', 'int', ['int']);
  }
  if (functions.setOutput(outputDescriptor()) !== 1) {
    throw new Error(`Vantoril: QBL_SetOutput refused the output (errno ${koffi.errno()})`);
  }
}

/**
 * Chooses where the library's lines go: 'stdout' (the default: the process's standard output, unchanged),
 * null (nowhere), a function (called once per non-empty line with its text, without the line break), or
 * 'event' (the 'line' event of vantoril.output). Linux: at any time. Windows: the choice between standard
 * output, nowhere and lines is fixed when the binding first loads the DLL; later, only which function or
 * event takes the lines may change.
 */
function setOutput(target) {
  let kind;
  if (target === 'stdout') kind = 'stdout';
  else if (target === null) kind = 'nowhere';
  else if (target === 'event' || typeof target === 'function') kind = 'lines';
  else throw new TypeError(`setOutput takes 'stdout', null, 'event' or a function, not ${String(target)}`);
  if (windows && libraries.size > 0 && kind !== outputKind) {
    const error = new Error('Vantoril: on Windows the output is fixed when the DLL is first loaded ' +
      `(it is ${outputKind}); call setOutput before the first connection`);
    error.code = 'ERR_VANTORIL_OUTPUT_FIXED';
    throw error;
  }
  outputKind = kind;
  if (!windows) {
    for (const functions of libraries.values()) applyOutput(functions);
  }
  // The library writes its next line to the new place; those already in the pipe go to the old one.
  drainLines();
  deliver = kind !== 'lines' ? null : target === 'event' ? (line) => output.emit('line', line) : target;
}

process.on('exit', () => {
  if (!lineSource) return;
  // Windows: the DLL writes its last batch when it unloads; a call still running keeps it loaded.
  if (windows && outstanding === 0) {
    for (const functions of libraries.values()) {
      functions.lib.unload();
      functions.unloaded = true;
    }
    libraries.clear();
  }
  drainLines();
  if (partial) handOn(partial);
  partial = '';
});

// ---- Loading ---------------------------------------------------------------------------------------------

function open(where, given) {
  try {
    return windows ? loadWindows(where) : koffi.load(where);
  } catch (error) {
    if (given) throw error;
    throw notFound(error);
  }
}

const libraries = new Map();
let outstanding = 0; // asynchronous calls running

function load(libraryPath) {
  const where = libraryPath || candidates()[0];
  if (!libraries.has(where)) {
    const lib = open(where, Boolean(libraryPath));
    const decorated = windows && process.arch === 'ia32';
    const functions = { lib, where, setOutput: null };
    for (const [key, [name, parameters, size]] of Object.entries(FUNCTIONS)) {
      // stdcall matters on 32-bit Windows only; koffi ignores it elsewhere.
      functions[key] = lib.func('__stdcall', decorated ? `_${name}@${size}` : name, 'int', parameters);
    }
    functions.error = errorReader();
    if (!windows && outputKind !== 'stdout') applyOutput(functions);
    libraries.set(where, functions);
  }
  return libraries.get(where);
}

// The platform's socket error code: WSAGetLastError on Windows (koffi keeps each call's last error for
// the next one, and an asynchronous call's for its callback), errno on Linux.
let winsock = null;
function errorReader() {
  if (!windows) {
    return { clear: () => koffi.errno(0), read: () => koffi.errno() };
  }
  if (!winsock) {
    const ws2 = koffi.load('ws2_32.dll');
    const get = ws2.func('int __stdcall WSAGetLastError(void)');
    const set = ws2.func('void __stdcall WSASetLastError(int code)');
    winsock = { clear: () => set(0), read: () => get() };
  }
  return winsock;
}

// An asynchronous call on the libuv thread pool: [result, the platform's error code after it].
function callAsync(functions, name, ...args) {
  return new Promise((resolve, reject) => {
    outstanding++;
    functions[name].async(...args, (error, result) => {
      outstanding--;
      if (error) reject(error);
      else resolve([result, result === 1 && name !== 'connect' ? 0 : functions.error.read()]);
    });
  });
}

// ---- Errors ----------------------------------------------------------------------------------------------

/**
 * A call of the library failed; errno holds the platform's socket error code (0 if none was set), code its
 * Node.js name (ECONNREFUSED, ECONNRESET, ETIMEDOUT, EPIPE, ...) or EVANTORIL for any other.
 */
class VantorilError extends Error {
  constructor(message, errno, code) {
    super(`${message} (socket error ${errno})`);
    this.name = 'VantorilError';
    this.errno = errno;
    this.code = code || TRANSFER_CODES[errno] || 'EVANTORIL';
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

/**
 * The probe refused the host, so no TCP connection was tried. reason: 'slow' (EPROBESLOW), 'not-resolved'
 * (ENOTFOUND), 'socket' (EPROBESOCKET: the probe's own socket failed), or 'unknown' (EPROBE: Windows, whose
 * DLL does not say which).
 */
class ProbeRefusedError extends VantorilError {
  constructor(host, errno, reason, code, why) {
    super(`the probe refused ${host}: ${why}`, errno, code);
    this.name = 'ProbeRefusedError';
    this.reason = reason;
  }
}

function connectFailure(host, port, errno) {
  if (windows && errno === 0) {
    return new ProbeRefusedError(host, 0, 'unknown', 'EPROBE', 'too slow, or its own socket failed');
  }
  if (PROBE_REFUSALS[errno]) return new ProbeRefusedError(host, errno, ...PROBE_REFUSALS[errno]);
  return new VantorilError(`could not connect to ${host}:${port}`, errno, CONNECT_CODES[errno] || 'EVANTORIL');
}

function argumentError(Kind, message, code) {
  const error = new Kind(message);
  error.code = code;
  return error;
}

// The TCP connect takes a dotted IPv4 address only, and the library would drop a port's high bits.
function checkDestination(host, port) {
  if (typeof host !== 'string' || !net.isIPv4(host)) {
    throw argumentError(TypeError, `the host is a dotted IPv4 address (four decimal numbers 0-255), not ${
      JSON.stringify(host)}`, 'ERR_INVALID_ARG_VALUE');
  }
  if (typeof port !== 'number') {
    throw argumentError(TypeError, `the port is a number, not ${typeof port}`, 'ERR_INVALID_ARG_TYPE');
  }
  if (!Number.isInteger(port) || port < 0 || port > PORT_AT_MOST) {
    throw argumentError(RangeError, `the port is an integer from 0 to ${PORT_AT_MOST}, not ${port}`,
      'ERR_SOCKET_BAD_PORT');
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

// The library takes a send's length as a 32-bit int: longer data goes in pieces.
function* pieces(bytes) {
  let offset = 0;
  do {
    const length = Math.min(bytes.length - offset, COUNT_AT_MOST);
    yield bytes.subarray(offset, offset + length);
    offset += length;
  } while (offset < bytes.length);
}

// ---- Windows: asynchronous connects on threads of their own ----------------------------------------------

// Winsock's code must be cleared on the thread that connects, just before it does, or a refusal by the
// probe (which sets none) would carry whatever that thread had left. koffi's pool threads cannot be told
// to, so each asynchronous connect on Windows runs in a worker thread that clears, connects and reads.
const idleWorkers = [];
function connectInWorker(functions, host, port) {
  const { Worker } = require('worker_threads');
  return new Promise((resolve, reject) => {
    const worker = idleWorkers.pop() || new Worker(path.join(__dirname, 'connect_worker.js'));
    worker.ref();
    outstanding++;
    const settle = () => {
      outstanding--;
      worker.removeAllListeners('message');
      worker.removeAllListeners('error');
    };
    worker.once('message', ({ handle, errno }) => {
      settle();
      worker.unref();
      idleWorkers.push(worker);
      resolve([handle, errno]);
    });
    worker.once('error', (error) => {
      settle();
      reject(error);
    });
    worker.postMessage({ library: functions.where, decorated: process.arch === 'ia32', host, port });
  });
}

// ---- The connection --------------------------------------------------------------------------------------

/** One TCP connection through the library. Close it in a finally block (or with `using`). */
class Connection {
  constructor(options = {}) {
    this._lib = load(options.library);
    this._handle = 0;
    this._timeout = null;
    this._connecting = false;
  }

  get connected() {
    return this._handle !== 0;
  }

  _startConnect(host, port) {
    this._loaded();
    if (this._handle || this._connecting) throw new Error('this connection is already open');
    checkDestination(host, port);
  }

  _connected(host, port, handle, errno) {
    if (handle === 0) throw connectFailure(host, port, errno);
    this._handle = handle;
    if (this._timeout !== null) this.timeout = this._timeout;
  }

  /** Probes the host, then connects to host:port (a dotted IPv4 address, a port from 0 to 65535). */
  connect(host, port) {
    this._startConnect(host, port);
    this._lib.error.clear();
    let handle;
    try {
      handle = this._lib.connect(host, port);
    } finally {
      drainLines();
    }
    this._connected(host, port, handle, handle === 0 ? this._lib.error.read() : 0);
  }

  /** connect, off the event loop: resolves when connected. */
  async connectAsync(host, port) {
    this._startConnect(host, port);
    this._connecting = true;
    let result;
    try {
      result = windows
        ? await connectInWorker(this._lib, host, port)
        : await callAsync(this._lib, 'connect', host, port);
    } finally {
      this._connecting = false;
      drainLines();
    }
    this._connected(host, port, ...result);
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

  /** Sends every byte of data (a Buffer, a typed array or a string, sent as UTF-8), or throws. */
  send(data) {
    const bytes = toBytes(data);
    const handle = this._open();
    for (const piece of pieces(bytes)) {
      this._call('send', `could not send ${bytes.length} bytes`, handle, piece, piece.length);
    }
  }

  /** send, off the event loop. */
  async sendAsync(data) {
    const bytes = toBytes(data);
    const handle = this._open();
    for (const piece of pieces(bytes)) {
      const [result, errno] = await callAsync(this._lib, 'send', handle, piece, piece.length);
      if (result !== 1) throw new VantorilError(`could not send ${bytes.length} bytes`, errno);
    }
  }

  /** Receives once, at most maxBytes; an empty Buffer when the peer has closed the connection. */
  receive(maxBytes) {
    checkCount(maxBytes);
    const buffer = Buffer.alloc(Math.max(maxBytes, 1));
    const size = new Int32Array([maxBytes]);
    this._call('recv', 'could not receive', this._open(), buffer, size);
    return buffer.subarray(0, size[0]);
  }

  /** receive, off the event loop. */
  async receiveAsync(maxBytes) {
    checkCount(maxBytes);
    return this._receiveInto(this._open(), Buffer.alloc(Math.max(maxBytes, 1)), maxBytes);
  }

  async _receiveInto(handle, buffer, maxBytes) {
    const size = new Int32Array([maxBytes]);
    const [result, errno] = await callAsync(this._lib, 'recv', handle, buffer, size);
    if (result !== 1) throw new VantorilError('could not receive', errno);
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

  /**
   * receiveExactly, off the event loop: one receive after another (each with the time-out), since a pool
   * thread's error code cannot be cleared before a call and so could not tell a close from a failure.
   */
  async receiveExactlyAsync(count) {
    checkCount(count);
    const buffer = Buffer.alloc(Math.max(count, 1));
    const handle = this._open();
    let got = 0;
    do {
      const piece = await this._receiveInto(handle, buffer.subarray(got), count - got);
      if (piece.length === 0 && count > 0) throw new ConnectionClosedError(count);
      got += piece.length;
    } while (got < count);
    return buffer.subarray(0, count);
  }

  /** Closes the connection; closing a closed connection does nothing. */
  close() {
    const handle = this._handle;
    this._handle = 0;
    // After the unload at exit the process's end closes the socket.
    if (handle && !this._lib.unloaded) {
      this._lib.error.clear();
      if (this._lib.disconnect(handle) !== 0) throw this._failure('could not close the connection');
    }
  }

  // Windows unloads the DLL in the binding's exit handler, so that it writes out its last lines.
  _loaded() {
    if (this._lib.unloaded) throw new Error('the library was unloaded as the process exits');
  }

  _open() {
    this._loaded();
    if (!this._handle) throw new Error('the connection is not open');
    return this._handle;
  }

  _call(name, what, ...args) {
    this._loaded();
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
if (typeof Symbol.asyncDispose === 'symbol') {
  Connection.prototype[Symbol.asyncDispose] = async function asyncDispose() {
    this.close();
  };
}

function opened(options) {
  const connection = new Connection(options);
  connection.timeout = options.timeout === undefined ? null : options.timeout;
  return connection;
}

/** A connection to host:port, open; options: { timeout (ms), library (path) }. */
function connect(host, port, options = {}) {
  const connection = opened(options);
  connection.connect(host, port);
  return connection;
}

/** connect, off the event loop: a Promise of the open connection. */
async function connectAsync(host, port, options = {}) {
  const connection = opened(options);
  await connection.connectAsync(host, port);
  return connection;
}

module.exports = {
  Connection, ConnectionClosedError, ProbeRefusedError, VantorilError, connect, connectAsync, candidates,
  output, runtimeId, setOutput,
};
