// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

'use strict';
// The Promise forms: each blocking call run off the event loop on libuv's pool (koffi's asynchronous
// calls), each holding its reference on the connection while it runs.

const path = require('path');
const { Connection, checkCount, opened, pieces, toBytes } = require('./connection');
const { drainLines } = require('./output');
const { ConnectionClosedError, VantorilError } = require('./errors');

const windows = process.platform === 'win32';
// The calls whose result is a handle, not the success flag.
const CONNECTS = new Set(['connect', 'connectWithin']);

// An asynchronous call on the libuv thread pool: [result, the platform's error code after it], the code
// read first in the callback, before any other code of the process runs on the loop.
function callAsync(functions, name, ...args) {
  return new Promise((resolve, reject) => {
    functions.calls++;
    functions[name].async(...args, (error, result) => {
      const errno = result === 1 && !CONNECTS.has(name) ? 0 : functions.error.read();
      functions.calls--;
      if (error) reject(error);
      else resolve([result, errno]);
    });
  });
}

// Windows: Winsock's code must be cleared on the thread that connects, just before it does, or a refusal
// by the probe (which sets none) would carry whatever that thread had left. koffi's pool threads cannot
// be told to, so each asynchronous connect on Windows runs in a worker thread that clears, connects and
// reads.
const idleWorkers = [];
function connectInWorker(functions, name, args) {
  const { Worker } = require('worker_threads');
  return new Promise((resolve, reject) => {
    const worker = idleWorkers.pop() || new Worker(path.join(__dirname, 'connect_worker.js'));
    worker.ref();
    functions.calls++;
    const settle = () => {
      functions.calls--;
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
    worker.postMessage({ library: functions.where, entry: functions.entries[name], args });
  });
}

// A receive of the connection's, its reference held by the caller.
async function receiveInto(connection, handle, buffer, maxBytes) {
  const size = new Int32Array([maxBytes]);
  const [result, errno] = await callAsync(connection._lib, 'recv', handle, buffer, size);
  connection._checkNotClosed();
  if (result !== 1) throw new VantorilError('could not receive', errno, 'recv');
  return buffer.subarray(0, size[0]);
}

// Each form takes its reference before the first call and gives it back after the last.
async function holding(connection, body) {
  const handle = connection._enter();
  try {
    return await body(handle);
  } finally {
    connection._leave();
  }
}

Object.assign(Connection.prototype, {
  /** connect, off the event loop: resolves when connected, the probe's lines handed on. */
  async connectAsync(host, port) {
    this._startConnect(host, port);
    const [name, args] = this._connectCall(host, port);
    this._connecting = true;
    let result;
    try {
      result = windows ? await connectInWorker(this._lib, name, args) : await callAsync(this._lib, name, ...args);
    } finally {
      this._connecting = false;
      drainLines();
    }
    this._connected(host, port, ...result);
  },

  /** send, off the event loop. */
  async sendAsync(data) {
    const bytes = toBytes(data);
    return holding(this, async (handle) => {
      for (const piece of pieces(bytes)) {
        const [result, errno] = await callAsync(this._lib, 'send', handle, piece, piece.length);
        this._checkNotClosed();
        if (result !== 1) throw new VantorilError(`could not send ${bytes.length} bytes`, errno, 'send');
      }
    });
  },

  /** receive, off the event loop. */
  async receiveAsync(maxBytes) {
    checkCount(maxBytes);
    return holding(this, (handle) => receiveInto(this, handle, Buffer.alloc(Math.max(maxBytes, 1)), maxBytes));
  },

  /**
   * receiveExactly, off the event loop: one receive after another (each with the time-out), since a pool
   * thread's error code cannot be cleared before a call and so could not tell a close from a failure.
   */
  async receiveExactlyAsync(count) {
    checkCount(count);
    const buffer = Buffer.alloc(Math.max(count, 1));
    return holding(this, async (handle) => {
      let got = 0;
      do {
        const piece = await receiveInto(this, handle, buffer.subarray(got), count - got);
        if (piece.length === 0 && count > 0) throw new ConnectionClosedError(count);
        got += piece.length;
      } while (got < count);
      return buffer.subarray(0, count);
    });
  },
});

/** connect, off the event loop: a Promise of the open connection. */
async function connectAsync(host, port, options = {}) {
  const connection = opened(options);
  await connection.connectAsync(host, port);
  return connection;
}

module.exports = { connectAsync };
