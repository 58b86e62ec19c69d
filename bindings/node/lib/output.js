// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

'use strict';
// Where the library's lines go. The choice is the process's, as the library's output is: the main
// thread makes it, and the binding's copies in worker threads take it from a block of shared memory
// that the main thread publishes, so every thread's library writes into the main thread's reader.

const { EventEmitter } = require('events');
const fs = require('fs');
const net = require('net');
const workerThreads = require('worker_threads');
const koffi = require('koffi');

const windows = process.platform === 'win32';
const SHARED = 'vantoril:output';

/** Emits 'line' with each line of the library's text after setOutput('event'). */
const output = new EventEmitter();
let outputKind = 'stdout'; // 'stdout', 'nowhere' or 'lines'
let deliver = null; // the function that takes each line when outputKind is 'lines'
let partial = ''; // the text after the last line break read so far
let lineSource = null; // the pipe the library writes lines into, made at the first need
let nul = null; // Windows: the NUL handle that workers' loads are given for 'nowhere'
const attached = []; // the libraries loaded by this thread

// The shared choice: [the kind's number, the descriptor or handle], and a lock for Windows loads.
const KIND_NUMBERS = { stdout: 0, nowhere: 1, lines: 2 };
const KIND_NAMES = ['stdout', 'nowhere', 'lines'];
const LOCK = 2;
function sharedChoice() {
  let shared = workerThreads.getEnvironmentData(SHARED);
  if (!shared && workerThreads.isMainThread) {
    shared = new BigInt64Array(new SharedArrayBuffer(3 * 8));
    workerThreads.setEnvironmentData(SHARED, shared);
  }
  return shared;
}
const shared = sharedChoice();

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

/** Hands on the lines the library has written so far (the main thread reads them; a worker has none). */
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
    writeEnd: writeFd,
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
      GetStdHandle: k.func('uintptr_t __stdcall GetStdHandle(uint32_t which)'),
      SetStdHandle: k.func('bool __stdcall SetStdHandle(uint32_t which, uintptr_t handle)'),
      CreatePipe: k.func('bool __stdcall CreatePipe(_Out_ void **read, _Out_ void **write, void *attributes, ' +
        'uint32_t size)'),
      CreateFileW: k.func('void * __stdcall CreateFileW(str16 name, uint32_t access, uint32_t share, ' +
        'void *attributes, uint32_t disposition, uint32_t flags, void *template)'),
      CloseHandle: k.func('bool __stdcall CloseHandle(void *handle)'),
      PeekNamedPipe: k.func('bool __stdcall PeekNamedPipe(void *pipe, void *buffer, uint32_t size, void *read, ' +
        '_Out_ uint32_t *available, void *left)'),
      ReadFile: k.func('bool __stdcall ReadFile(void *file, _Out_ uint8_t *buffer, uint32_t size, ' +
        '_Out_ uint32_t *read, void *overlapped)'),
      GetModuleHandleW: k.func('uintptr_t __stdcall GetModuleHandleW(str16 name)'),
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
    writeEnd: Number(koffi.address(write[0])),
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
  return Number(koffi.address(handle));
}

// The descriptor (Linux) or handle (Windows) that the library writes to for a choice of lines or nowhere.
function destination(kind) {
  if (kind === 'lines') {
    if (!lineSource) lineSource = windows ? windowsPipe() : linuxPipe();
    return lineSource.writeEnd;
  }
  if (kind === 'nowhere') {
    if (!windows) return -1;
    if (nul === null) nul = nulHandle();
    return nul;
  }
  return 1;
}

// The process's choice: this thread's own on the main thread, the main thread's in a worker.
function currentChoice() {
  if (workerThreads.isMainThread || !shared) return [outputKind, destination(outputKind)];
  return [KIND_NAMES[Number(Atomics.load(shared, 0))], Number(Atomics.load(shared, 1))];
}

function publish() {
  if (!shared) return;
  Atomics.store(shared, 1, BigInt(destination(outputKind)));
  Atomics.store(shared, 0, BigInt(KIND_NUMBERS[outputKind]));
}

// Windows: one thread at a time switches the process's standard output handle around a load.
const pause = new Int32Array(new SharedArrayBuffer(4));
function locked(body) {
  if (!shared) return body();
  while (Atomics.compareExchange(shared, LOCK, 0n, 1n) !== 0n) Atomics.wait(pause, 0, 0, 1);
  try {
    return body();
  } finally {
    Atomics.store(shared, LOCK, 0n);
  }
}

/**
 * Windows: loads a DLL with the standard output handle the choice asks for, and restores the handle at
 * once. A DLL already in the process keeps the stream it bound at its first load.
 */
function loadWindows(where, load) {
  const [kind, handle] = currentChoice();
  if (kind === 'stdout') return load(where);
  const api = windowsApi();
  return locked(() => {
    if (api.GetModuleHandleW(where) !== 0) return load(where);
    const previous = api.GetStdHandle(STD_OUTPUT_HANDLE);
    api.SetStdHandle(STD_OUTPUT_HANDLE, handle);
    try {
      return load(where);
    } finally {
      api.SetStdHandle(STD_OUTPUT_HANDLE, previous);
    }
  });
}

function applyTo(functions) {
  const [, descriptor] = currentChoice();
  if (!functions.setOutput) {
    functions.setOutput = functions.lib.func('QBL_SetOutput', 'int', ['int']);
  }
  if (functions.setOutput(descriptor) !== 1) {
    throw new Error(`Vantoril: QBL_SetOutput refused the output (errno ${koffi.errno()})`);
  }
}

/** Called by the loader for each library it loads: on Linux it gets the current choice at once. */
function attach(functions) {
  attached.push(functions);
  // A library left on standard output is left alone: another part of the process may have chosen for it.
  if (!windows && currentChoice()[0] !== 'stdout') applyTo(functions);
}

/**
 * Chooses where the library's lines go: 'stdout' (the default: the process's standard output, unchanged),
 * null (nowhere), a function (called once per non-empty line with its text, without the line break), or
 * 'event' (the 'line' event of vantoril.output). On the main thread only: a worker's call throws
 * ERR_VANTORIL_OUTPUT_WORKER, and the lines of the library calls in workers go to the main thread's choice.
 * Linux: at any time. Windows: the choice between standard output, nowhere and lines is fixed when the
 * DLL is first loaded; later, only which function or event takes the lines may change.
 */
function setOutput(target) {
  let kind;
  if (target === 'stdout') kind = 'stdout';
  else if (target === null) kind = 'nowhere';
  else if (target === 'event' || typeof target === 'function') kind = 'lines';
  else throw new TypeError(`setOutput takes 'stdout', null, 'event' or a function, not ${String(target)}`);
  if (!workerThreads.isMainThread) {
    const error = new Error('Vantoril: the library\'s output is the process\'s: choose it on the main thread ' +
      '(the lines of the calls in worker threads go where the main thread chose)');
    error.code = 'ERR_VANTORIL_OUTPUT_WORKER';
    throw error;
  }
  if (windows && attached.length > 0 && kind !== outputKind) {
    const error = new Error('Vantoril: on Windows the output is fixed when the DLL is first loaded ' +
      `(it is ${outputKind}); call setOutput before the first connection`);
    error.code = 'ERR_VANTORIL_OUTPUT_FIXED';
    throw error;
  }
  outputKind = kind;
  publish();
  if (!windows) {
    for (const functions of attached) applyTo(functions);
  }
  // The library writes its next line to the new place; those already in the pipe go to the old one.
  drainLines();
  deliver = kind !== 'lines' ? null : target === 'event' ? (line) => output.emit('line', line) : target;
}

/** Whether the library's lines come through this thread's pipe (Windows unloads the DLL at exit then). */
function routed() {
  return lineSource !== null;
}

/** At exit: the lines still in the pipe, and the text after the last line break, handed on. */
function finish() {
  if (!lineSource) return;
  drainLines();
  if (partial) handOn(partial);
  partial = '';
}

module.exports = { attach, drainLines, finish, loadWindows, output, routed, setOutput };
