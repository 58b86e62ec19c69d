// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

'use strict';
// A thread of the Windows binding that makes asynchronous connects: it clears Winsock's code, connects and
// reads the code, all on its own thread (see connectInWorker in promises.js). The DLL is loaded only for the
// call, so that the main thread's unload at exit is the last and the DLL writes out its lines.
const { parentPort } = require('worker_threads');
const koffi = require('koffi');

const ws2 = koffi.load('ws2_32.dll');
const getError = ws2.func('int __stdcall WSAGetLastError(void)');
const setError = ws2.func('void __stdcall WSASetLastError(int code)');

// entry: [exported name, parameter types] of the connect that library.js chose for the library.
parentPort.on('message', ({ library, entry: [name, parameters], args }) => {
  const lib = koffi.load(library);
  try {
    const connect = lib.func('__stdcall', name, 'int', parameters);
    setError(0);
    const handle = connect(...args);
    parentPort.postMessage({ handle, errno: handle === 0 ? getError() : 0 });
  } finally {
    lib.unload();
  }
});
