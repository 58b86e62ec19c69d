// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

'use strict';
// One connection's life. The handle is the library's socket number, lent to each call: a call takes a
// reference before it enters the library and gives it back when it returns. close marks the connection
// closed and shuts the socket down in both directions, which wakes the calls still running on it; only
// the last reference out calls QBL_Disconnect. So the number is never freed while a call may still use
// it, and no call can read a later connection that was given the same number.

const net = require('net');
const { load } = require('./library');
const { drainLines } = require('./output');
const { ClosedError, ConnectionClosedError, VantorilError, argumentError, connectFailure } = require('./errors');

const COUNT_AT_MOST = 0x7fffffff;
const MS_AT_MOST = 0xffffffff;
const PORT_AT_MOST = 65535;

// The handles given out and not yet given back, each as { lib, handle }: shut down at exit so that the
// calls running on them return. A connection dropped unclosed gives its handle back when it is collected
// (no call can be running then: each holds the connection until it returns).
const live = new Set();
const dropped = new FinalizationRegistry((held) => {
  if (!live.delete(held) || held.lib.unloaded) return;
  held.lib.disconnect(held.handle);
});

// What the C resolver would read as an address of its own forms (1.2.3, 0x7f.1, 010.0.0.1), not as a name.
const NUMERIC = /^(0[xX][0-9a-fA-F]*|[0-9]+)(\.(0[xX][0-9a-fA-F]*|[0-9]+))*\.?$/;
// A host name: ASCII letters, digits and hyphens in labels of up to 63, joined by dots.
const NAME = /^([A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?\.)*[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?$/;
const NAME_AT_MOST = 253;
const DOTTED = 'a dotted IPv4 address (four decimal numbers 0-255)';
const A_NAME = 'a host name (ASCII letters, digits and hyphens, in labels joined by dots)';
const NO_CONNECT_WITHIN = 'ERR_VANTORIL_NO_CONNECT_WITHIN';
const WITHOUT_IT = 'this library has no QBL_ConnectWithin (the 32-bit DLL has none)';

// A host name the probe can resolve for QBL_ConnectWithin: its last label no number, so no address form.
function isName(host) {
  return host.length <= NAME_AT_MOST && !NUMERIC.test(host) && NAME.test(host) && !/\.[0-9]+$/.test(host);
}

// QBL_Connect's TCP connect takes a dotted IPv4 address only; QBL_ConnectWithin takes a host name as well,
// which its probe resolves. The library would drop a port's high bits.
function checkDestination(host, port, names) {
  if (typeof host !== 'string') {
    throw argumentError(TypeError, `the host is a string, not ${typeof host}`, 'ERR_INVALID_ARG_TYPE');
  }
  if (!net.isIPv4(host)) {
    const taken = names ? `${DOTTED} or ${A_NAME}` : DOTTED;
    if (!isName(host)) {
      throw argumentError(TypeError, `the host is ${taken}, not ${JSON.stringify(host)}`, 'ERR_INVALID_ARG_VALUE');
    }
    if (!names) {
      throw argumentError(TypeError, `the host is ${DOTTED}, not the name ${JSON.stringify(host)}: ${WITHOUT_IT
      }, and its QBL_Connect resolves no names`, NO_CONNECT_WITHIN);
    }
  }
  if (typeof port !== 'number') {
    throw argumentError(TypeError, `the port is a number, not ${typeof port}`, 'ERR_INVALID_ARG_TYPE');
  }
  if (!Number.isInteger(port) || port < 0 || port > PORT_AT_MOST) {
    throw argumentError(RangeError, `the port is an integer from 0 to ${PORT_AT_MOST}, not ${port}`,
      'ERR_SOCKET_BAD_PORT');
  }
}

function checkMilliseconds(milliseconds) {
  if (milliseconds !== null && !(Number.isInteger(milliseconds) && milliseconds > 0 && milliseconds <= MS_AT_MOST)) {
    throw new RangeError(`a time-out is null or a whole number of milliseconds above 0, not ${milliseconds}`);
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

/** One TCP connection through the library. Close it in a finally block (or with `using`). */
class Connection {
  constructor(options = {}) {
    this._lib = load(options.library);
    this._handle = 0;
    this._held = null; // the handle's entry in live
    this._references = 0; // calls running on the handle
    this._closed = false;
    this._connecting = false;
    this._timeout = null;
    this._connectTimeout = null;
  }

  get connected() {
    return this._handle !== 0 && !this._closed;
  }

  _startConnect(host, port) {
    this._loaded();
    if (this._closed) throw new ClosedError('the connection was closed');
    if (this._handle || this._connecting) throw new Error('this connection is already open');
    checkDestination(host, port, this._lib.connectWithin !== null);
  }

  /**
   * The connect's call as [entry point, its arguments]: QBL_ConnectWithin wherever the library has it,
   * with the deadline in ms (0: none, as QBL_Connect).
   */
  _connectCall(host, port) {
    if (!this._lib.connectWithin) return ['connect', [host, port]];
    return ['connectWithin', [host, port, this._connectTimeout ?? this._timeout ?? 0]];
  }

  // A connect that ends after a close gives its handle straight back, and fails as closed either way.
  _connected(host, port, handle, errno) {
    if (this._closed) {
      if (handle !== 0 && !this._lib.unloaded) this._lib.disconnect(handle);
      throw new ClosedError('the connection was closed while it connected');
    }
    if (handle === 0) throw connectFailure(host, port, errno);
    this._handle = handle;
    this._held = { lib: this._lib, handle };
    live.add(this._held);
    dropped.register(this, this._held, this);
    if (this._timeout !== null) this.timeout = this._timeout;
  }

  /**
   * Probes the host, then connects to host:port (a dotted IPv4 address, or a host name where the library
   * has QBL_ConnectWithin; a port from 0 to 65535), within connectTimeout, else timeout, where it has.
   */
  connect(host, port) {
    this._startConnect(host, port);
    const [name, args] = this._connectCall(host, port);
    this._lib.error.clear();
    const handle = this._lib[name](...args);
    // The code first: handing on the lines runs the application's code, which may leave codes of its own.
    const errno = handle === 0 ? this._lib.error.read() : 0;
    drainLines();
    this._connected(host, port, handle, errno);
  }

  /**
   * Milliseconds that each receive may wait, and the TCP connect after the probe where the library has
   * QBL_ConnectWithin and connectTimeout is null; null: no bound (the default).
   */
  get timeout() {
    return this._timeout;
  }

  set timeout(milliseconds) {
    checkMilliseconds(milliseconds);
    this._timeout = milliseconds;
    if (this._handle && !this._closed) {
      this._call('setTimeout', 'send', 'could not set the time-out', milliseconds || 0);
    }
  }

  /**
   * Milliseconds that the TCP connect after the probe may take, whatever timeout is; null: timeout's.
   * A library without QBL_ConnectWithin (the 32-bit DLL) takes no connect deadline: a number throws.
   */
  get connectTimeout() {
    return this._connectTimeout;
  }

  set connectTimeout(milliseconds) {
    checkMilliseconds(milliseconds);
    if (milliseconds !== null && !this._lib.connectWithin) {
      throw argumentError(TypeError, `no connect time-out (${milliseconds} ms) here: ${WITHOUT_IT}, and its ` +
        "QBL_Connect waits as long as the system's TCP connect does; timeout bounds the receives only",
      NO_CONNECT_WITHIN);
    }
    this._connectTimeout = milliseconds;
  }

  /** Sends every byte of data (a Buffer, a typed array or a string, sent as UTF-8), or throws. */
  send(data) {
    const bytes = toBytes(data);
    for (const piece of pieces(bytes)) {
      this._call('send', 'send', `could not send ${bytes.length} bytes`, piece, piece.length);
    }
  }

  /** Receives once, at most maxBytes; an empty Buffer when the peer has closed the connection. */
  receive(maxBytes) {
    checkCount(maxBytes);
    const buffer = Buffer.alloc(Math.max(maxBytes, 1));
    const size = new Int32Array([maxBytes]);
    this._call('recv', 'recv', 'could not receive', buffer, size);
    return buffer.subarray(0, size[0]);
  }

  /** Receives exactly count bytes; ConnectionClosedError when the peer closes first. */
  receiveExactly(count) {
    checkCount(count);
    const buffer = Buffer.alloc(Math.max(count, 1));
    const handle = this._enter();
    try {
      this._lib.error.clear();
      if (this._lib.recvExpect(handle, buffer, count) !== 1) {
        const errno = this._lib.error.read();
        // Without a socket error, the receives stopped because the peer had closed.
        if (errno === 0) throw new ConnectionClosedError(count);
        throw new VantorilError(`could not receive ${count} bytes`, errno, 'recv');
      }
    } finally {
      this._leave();
    }
    return buffer.subarray(0, count);
  }

  /**
   * Closes the connection; closing a closed connection does nothing. Calls still running on it (the
   * Promise forms) are woken at once and reject with ClosedError; the handle goes back to the library
   * when the last of them has returned.
   */
  close() {
    if (this._closed) return;
    this._closed = true;
    if (!this._handle) return;
    if (this._references > 0) {
      this._shutDown();
    } else {
      this._giveBack(true);
    }
  }

  _shutDown() {
    if (!this._lib.unloaded) this._lib.shutdown(this._handle);
  }

  // After the unload at exit the process's end closes the socket.
  _giveBack(report = false) {
    const handle = this._handle;
    this._handle = 0;
    live.delete(this._held);
    dropped.unregister(this);
    if (this._lib.unloaded) return;
    this._lib.error.clear();
    if (this._lib.disconnect(handle) !== 0 && report) {
      throw new VantorilError('could not close the connection', this._lib.error.read(), 'send');
    }
  }

  // Windows unloads the DLL in the binding's exit handler, so that it writes out its last lines.
  _loaded() {
    if (this._lib.unloaded) throw new Error('the library was unloaded as the process exits');
  }

  /** Takes a reference for a call: the handle, which stays this connection's until _leave. */
  _enter() {
    this._loaded();
    if (this._closed) throw new ClosedError('the connection was closed');
    if (!this._handle) throw new ClosedError('the connection is not open');
    this._references++;
    return this._handle;
  }

  _leave() {
    this._references--;
    if (this._references === 0 && this._closed && this._handle) this._giveBack();
  }

  /** After a call that ran off the event loop: a close while it ran outweighs what it got. */
  _checkNotClosed() {
    if (this._closed) throw new ClosedError('the connection was closed while the call ran');
  }

  _call(name, op, what, ...args) {
    const handle = this._enter();
    try {
      this._lib.error.clear();
      if (this._lib[name](handle, ...args) !== 1) throw new VantorilError(what, this._lib.error.read(), op);
    } finally {
      this._leave();
    }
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

/** At exit: every handle still given out shut down, so that the calls still running on it return. */
function shutDownAll() {
  for (const { lib, handle } of live) {
    if (!lib.unloaded) lib.shutdown(handle);
  }
}

function opened(options) {
  const connection = new Connection(options);
  connection.timeout = options.timeout ?? null;
  connection.connectTimeout = options.connectTimeout ?? null;
  return connection;
}

/** A connection to host:port, open; options: { timeout (ms), connectTimeout (ms), library (path) }. */
function connect(host, port, options = {}) {
  const connection = opened(options);
  connection.connect(host, port);
  return connection;
}

module.exports = { Connection, checkCount, connect, opened, pieces, shutDownAll, toBytes };
