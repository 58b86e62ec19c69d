// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

'use strict';
// Finding and loading the library, with its entry points looked up once per library: 32-bit Windows
// exports the decorated stdcall names (_QBL_Connect@8), 64-bit Windows and Linux the plain ones, and
// these two also QBL_ConnectWithin, a connect with a deadline that takes a host name too. Beside them,
// the platform's own calls the binding needs: the socket error code and the socket's shutdown.

const fs = require('fs');
const path = require('path');
const koffi = require('koffi');
const outputs = require('./output');

const windows = process.platform === 'win32';
const OVERRIDE = 'VANTORIL_LIBRARY';
const PACKAGE = path.join(__dirname, '..');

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
// Not on the 32-bit DLL, whose six exports are fixed, nor in a library older than the export.
const CONNECT_WITHIN = ['QBL_ConnectWithin', ['const char *', 'int', 'uint32_t']];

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
  const folders = [path.join(PACKAGE, 'prebuilds', `${process.platform}-${process.arch}`)];
  const rid = RUNTIME_IDS[`${process.platform}-${process.arch}`];
  // The release archive: bindings/node/ beside runtimes/<rid>/native/.
  if (rid) folders.push(path.join(PACKAGE, '..', '..', 'runtimes', rid, 'native'));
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
    return windows ? outputs.loadWindows(where, koffi.load) : koffi.load(where);
  } catch (error) {
    if (given) throw error;
    throw notFound(error);
  }
}

// The platform's calls, loaded once: its socket error code (WSAGetLastError on Windows, where koffi keeps
// each call's last error for the next one and an asynchronous call's for its callback; errno on Linux),
// and shutdown of a socket in both directions, which wakes the calls blocked on it.
let platform = null;
function platformCalls() {
  if (platform) return platform;
  if (windows) {
    const ws2 = koffi.load('ws2_32.dll');
    const get = ws2.func('int __stdcall WSAGetLastError(void)');
    const set = ws2.func('void __stdcall WSASetLastError(int code)');
    const shutdown = ws2.func('int __stdcall shutdown(uintptr_t socket, int how)');
    platform = { error: { clear: () => set(0), read: () => get() }, shutdown: (socket) => shutdown(socket, 2) };
  } else {
    const shutdown = koffi.load('libc.so.6').func('int shutdown(int socket, int how)');
    platform = {
      error: { clear: () => koffi.errno(0), read: () => koffi.errno() }, shutdown: (socket) => shutdown(socket, 2),
    };
  }
  return platform;
}

const libraries = new Map();

// An entry point that the library may lack: null then (koffi throws for a name it does not export).
function optional(lib, [name, parameters]) {
  try {
    return lib.func(name, 'int', parameters);
  } catch (missing) {
    return null;
  }
}

/**
 * The library at libraryPath (or the first of candidates()), loaded once: its entry points, the platform's
 * calls beside them, and calls, the count of its calls running off the event loop.
 */
function load(libraryPath) {
  const where = libraryPath || candidates()[0];
  if (!libraries.has(where)) {
    const lib = open(where, Boolean(libraryPath));
    const decorated = windows && process.arch === 'ia32';
    const functions = { lib, where, setOutput: null, calls: 0, unloaded: false, ...platformCalls() };
    for (const [key, [name, parameters, size]] of Object.entries(FUNCTIONS)) {
      // stdcall matters on 32-bit Windows only; koffi ignores it elsewhere.
      functions[key] = lib.func('__stdcall', decorated ? `_${name}@${size}` : name, 'int', parameters);
    }
    functions.connectWithin = decorated ? null : optional(lib, CONNECT_WITHIN);
    // What a worker thread of promises.js declares on its own load of the library, as [name, parameters].
    const [name, parameters, size] = FUNCTIONS.connect;
    functions.entries = {
      connect: [decorated ? `_${name}@${size}` : name, parameters],
      connectWithin: functions.connectWithin ? CONNECT_WITHIN : null,
    };
    outputs.attach(functions);
    libraries.set(where, functions);
  }
  return libraries.get(where);
}

/**
 * Windows, at exit: unloads each DLL that no call still runs in, so that it writes out its last lines
 * (a call still running keeps it loaded). A connection of an unloaded library is closed by the process's end.
 */
function unloadIdle() {
  for (const [where, functions] of libraries) {
    if (functions.calls > 0) continue;
    functions.lib.unload();
    functions.unloaded = true;
    libraries.delete(where);
  }
}

module.exports = { candidates, load, runtimeId, unloadIdle };
