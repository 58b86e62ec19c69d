// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

'use strict';
// A thread of the Windows binding that makes asynchronous connects: it clears Winsock's code, connects and
// reads the code, all on its own thread (see connectInWorker in index.js). The DLL is loaded only for the
// call, so that the main thread's unload at exit is the last and the DLL writes out its lines.
const { parentPort } = require('worker_threads');
const koffi = require('koffi');

const ws2 = koffi.load('ws2_32.dll');
const getError = ws2.func('int __stdcall WSAGetLastError(void)');
const setError = ws2.func('void __stdcall WSASetLastError(int code)');

parentPort.on('message', ({ library, decorated, host, port }) => {
  const lib = koffi.load(library);
  try {
    const connect = lib.func('__stdcall', decorated ? '_QBL_Connect@8' : 'QBL_Connect', 'int', ['const char *', 'int']);
    setError(0);
    const handle = connect(host, port);
    parentPort.postMessage({ handle, errno: handle === 0 ? getError() : 0 });
  } finally {
    lib.unload();
  }
});
