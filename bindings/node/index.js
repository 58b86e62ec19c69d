// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

'use strict';
// Vantoril from Node.js: a TCP client connection through the Vantoril library, called through koffi.
// Connecting first probes the host with ICMP echo requests; the library prints its ping-style lines on
// standard output unless setOutput chose otherwise. One module per concern in lib/: loading the library,
// where its lines go, errors, a connection's life, the Promise forms.

const { isMainThread } = require('worker_threads');
const { candidates, runtimeId, unloadIdle } = require('./lib/library');
const outputs = require('./lib/output');
const { ClosedError, ConnectionClosedError, ProbeRefusedError, VantorilError } = require('./lib/errors');
const { Connection, connect, shutDownAll } = require('./lib/connection');
const { connectAsync } = require('./lib/promises');

// At exit: the open connections shut down, so that calls still running return and libuv's pool can be
// joined; where the lines are routed, Windows unloads the idle DLLs, which write out their last lines
// (from a worker, into the main thread's pipe); then the lines are handed on.
process.on('exit', () => {
  shutDownAll();
  if (process.platform === 'win32' && (outputs.routed() || !isMainThread)) unloadIdle();
  outputs.finish();
});

module.exports = {
  ClosedError, Connection, ConnectionClosedError, ProbeRefusedError, VantorilError, candidates, connect,
  connectAsync, output: outputs.output, runtimeId, setOutput: outputs.setOutput,
};
