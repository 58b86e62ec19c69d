// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

'use strict';
// The Node.js binding against a built library and the echo peer (tests/support/peer.py):
//   node node_test.js LIBRARY        with VANTORIL_PEER_PORT and VANTORIL_CLOSED_PORT set
// Prints one line per case and "binding test: ok" at the end; any failure throws.
// Eight receives at once need eight pool threads: UV_THREADPOOL_SIZE=8 in the environment (run_binding.py).
const assert = require('assert');
const childProcess = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');
const v8 = require('v8');
const vm = require('vm');
const koffi = require('koffi');
const vantoril = require('vantoril');

const library = process.argv[2];
const port = Number(process.env.VANTORIL_PEER_PORT);
const closedPort = Number(process.env.VANTORIL_CLOSED_PORT);
const windows = process.platform === 'win32';
const timeoutCode = windows ? 10060 : 11; // WSAETIMEDOUT, EAGAIN
const refusedCode = windows ? 10061 : 111; // WSAECONNREFUSED, ECONNREFUSED
const resetCode = windows ? 10054 : 104; // WSAECONNRESET, ECONNRESET
// The library's line break: CR LF from the DLLs' text mode.
const EOL = windows ? '\r\n' : '\n';

// Leaves an error code behind, as an earlier call of the process would.
const plantErrorCode = windows
  ? koffi.load('ws2_32.dll').func('void __stdcall WSASetLastError(int code)')
  : (code) => koffi.errno(code);

// The peer's pattern: byte i is (i * 31 + 7) & 0xFF.
function pattern31(count) {
  const bytes = Buffer.alloc(count);
  for (let i = 0; i < count; i++) bytes[i] = (i * 31 + 7) & 0xff;
  return bytes;
}

function pattern(count) {
  const bytes = Buffer.alloc(count);
  for (let i = 0; i < count; i++) bytes[i] = (i * 131 + 17) & 0xff;
  return bytes;
}

function sleep(milliseconds) {
  Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, milliseconds);
}

// node_output_child.js in a fresh process (the output is chosen before the first load) in a mode:
// [its standard output, the lines it was handed].
function outputChild(mode, on = port) {
  const result = childProcess.spawnSync(process.execPath, [path.join(__dirname, 'node_output_child.js'), mode, library,
    String(on)], { encoding: 'latin1', env: process.env, timeout: 120000 });
  assert.strictEqual(result.status, 0, `${mode}: ${result.stdout}${result.stderr}`);
  const report = result.stderr.slice(result.stderr.lastIndexOf('\nLINES ') + 7);
  return [result.stdout, JSON.parse(report)];
}

// The lines of one probe of 127.0.0.1 as handed on: the pinging line and one reply.
function checkProbeLines(lines, probes) {
  assert.strictEqual(lines.length, 2 * probes, JSON.stringify(lines));
  for (let i = 0; i < lines.length; i += 2) {
    assert.strictEqual(lines[i], 'Pinging 127.0.0.1 with 32 bytes of data:');
    assert.match(lines[i + 1], /^(Reply from 127\.0\.0\.1: bytes=32 time=\d+ms TTL=\d+|Request time out)$/);
  }
}

// What the library itself prints for those lines: each begins with its own line break, a blank one ends.
function printed(lines) {
  let text = '';
  for (let i = 0; i < lines.length; i += 2) text += `${EOL}${lines[i]}${EOL}${EOL}${lines[i + 1]}${EOL}`;
  return text;
}

function delay(milliseconds) {
  return new Promise((resolve) => setTimeout(resolve, milliseconds));
}

// node_life_child.js in a mode, timed from here: [its standard output, exit code, milliseconds it took].
function lifeChild(mode) {
  const started = Date.now();
  const result = childProcess.spawnSync(process.execPath, [path.join(__dirname, 'node_life_child.js'), mode, library,
    String(port)], { encoding: 'latin1', env: process.env, timeout: 30000 });
  return [result.stdout + result.stderr, result.status, Date.now() - started];
}

// A server of the test's own that sends each connection the secret of the moment at once, then ends it.
async function secretServer() {
  const server = net.createServer((socket) => {
    socket.on('error', () => {});
    socket.end(server.secret);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return server;
}

// The binding's own table of kinds, inside the package.
const bindingErrors = require(path.join(path.dirname(require.resolve('vantoril')), 'lib', 'errors.js'));
const bindingLibrary = require(path.join(path.dirname(require.resolve('vantoril')), 'lib', 'library.js'));

function withConnection(command, body) {
  const connection = vantoril.connect('127.0.0.1', port, { library, timeout: 20000 });
  try {
    connection.send(command);
    body(connection);
  } finally {
    connection.close();
  }
  assert.strictEqual(connection.connected, false);
}

const cases = {
  'echo 1 MiB': () => withConnection('ECHO\n', (connection) => {
    const sent = pattern(1 << 20);
    connection.send(sent);
    assert.ok(connection.receiveExactly(sent.length).equals(sent), 'the echoed bytes differ');
  }),
  'time-out': () => withConnection('SILENT\n', (connection) => {
    connection.timeout = 200;
    assert.strictEqual(connection.timeout, 200);
    for (const receive of [() => connection.receive(10), () => connection.receiveExactly(10)]) {
      assert.throws(receive, (error) => error instanceof vantoril.VantorilError && error.code === 'ETIMEDOUT' &&
        error.errno === timeoutCode);
    }
  }),
  'time-out before connect': () => {
    const connection = new vantoril.Connection({ library });
    connection.timeout = 200;
    try {
      connection.connect('127.0.0.1', port);
      connection.send('SILENT\n');
      assert.throws(() => connection.receive(10), (error) => error.code === 'ETIMEDOUT');
    } finally {
      connection.close();
    }
  },
  'stale error code': () => withConnection('SEND 10 CLOSE\n', (connection) => {
    // The peer's close carries no code: one left from before must not be taken for it.
    plantErrorCode(resetCode);
    assert.throws(() => connection.receiveExactly(20), (error) => error instanceof vantoril.ConnectionClosedError &&
      error.errno === 0);
  }),
  'peer close': () => withConnection('SEND 10 CLOSE\n', (connection) => {
    assert.throws(() => connection.receiveExactly(20), (error) => error instanceof vantoril.ConnectionClosedError &&
      error.expected === 20 && error.errno === 0 && /closed/.test(error.message));
    assert.strictEqual(connection.receive(10).length, 0);
  }),
  'refused': () => {
    assert.throws(() => vantoril.connect('127.0.0.1', closedPort, { library }),
      (error) => error instanceof vantoril.VantorilError && error.code === 'ECONNREFUSED' &&
        error.errno === refusedCode);
  },
  'load failure names every place': () => {
    // This copy of the package has no prebuilds/ and VANTORIL_LIBRARY is not set, so nothing loads; in a
    // process of its own, since a library this one loaded would be found again by its name.
    assert.strictEqual(process.env.VANTORIL_LIBRARY, undefined);
    const places = vantoril.candidates();
    const result = childProcess.spawnSync(process.execPath, ['-e', `
      try { new (require('vantoril').Connection)(); } catch (error) { console.log(error.code, error.message); }`],
    { encoding: 'utf8' });
    const text = result.stdout;
    assert.ok(text.startsWith('ENOENT ') && text.includes('VANTORIL_LIBRARY') && text.includes('prebuilds') &&
      text.includes(places[places.length - 1]), text);
  },
  'lines to a function, one per call, none on stdout': () => {
    const [stdout, lines] = outputChild('function');
    assert.strictEqual(stdout, '');
    checkProbeLines(lines, 3);
  },
  "lines as 'line' events": () => {
    const [stdout, lines] = outputChild('event');
    assert.strictEqual(stdout, '');
    checkProbeLines(lines, 3);
  },
  'nowhere writes nothing': () => {
    const [stdout, lines] = outputChild('nowhere');
    assert.strictEqual(stdout, '');
    assert.deepStrictEqual(lines, []);
  },
  'standard output by default, as the library prints it': () => {
    // The library's own text: each line after its own line break, a blank line to close, CR LF on Windows.
    const [stdout] = outputChild('default');
    const lines = stdout.split(EOL).filter((line) => line !== '');
    checkProbeLines(lines, 3);
    assert.strictEqual(stdout, printed(lines));
  },
  'changing the output': () => {
    const [stdout, lines] = outputChild('change');
    if (windows) {
      // Fixed at the first load: the child prints the refusal's code; the lines still reach the function.
      assert.strictEqual(stdout, 'ERR_VANTORIL_OUTPUT_FIXED\n');
      checkProbeLines(lines, 3);
    } else {
      // One probe each to the function, nowhere and standard output.
      checkProbeLines(lines, 1);
      const printedLines = stdout.split(EOL).filter((line) => line !== '');
      checkProbeLines(printedLines, 1);
      assert.strictEqual(stdout, printed(printedLines));
    }
  },
  'bad ports and hosts refused before any probe': () => {
    const [stdout, lines] = outputChild('arguments');
    const port = ['-1', '65536', '72636', '80.5'].map((bad) => `RangeError ERR_SOCKET_BAD_PORT ${bad}`);
    const hosts = ['1.2.3', '256.0.0.1', '01.2.3.4', '127.0.0.1 ', '0x7f.1', 'host.123', 'under_score.test', '::1'];
    const refused = [...port, 'TypeError ERR_INVALID_ARG_TYPE 80',
      ...hosts.map((host) => `TypeError ERR_INVALID_ARG_VALUE ${host}`)];
    // Without QBL_ConnectWithin a name is refused, saying why.
    if (!bindingLibrary.load(library).connectWithin) {
      refused.push('TypeError ERR_VANTORIL_NO_CONNECT_WITHIN localhost');
    }
    assert.strictEqual(stdout, refused.map((line) => `${line}\n`).join(''));
    assert.deepStrictEqual(lines, []);
  },
  'a timer keeps firing during a receive through the Promise form': async () => {
    const connection = await vantoril.connectAsync('127.0.0.1', port, { library, timeout: 1500 });
    let ticks = 0;
    const timer = setInterval(() => { ticks++; }, 10);
    try {
      connection.send('SILENT\n');
      await assert.rejects(connection.receiveAsync(10),
        (error) => error.code === 'ETIMEDOUT' && error.errno === timeoutCode);
    } finally {
      clearInterval(timer);
      connection.close();
    }
    // A blocked loop would have let it fire once at most.
    assert.ok(ticks >= 20, `the timer fired ${ticks} times`);
  },
  'eight connections echo 1 MiB each at once': async () => {
    assert.ok(Number(process.env.UV_THREADPOOL_SIZE) >= 8, 'needs UV_THREADPOOL_SIZE=8 or more in the environment');
    const connections = await Promise.all(Array.from({ length: 8 },
      () => vantoril.connectAsync('127.0.0.1', port, { library, timeout: 10000 })));
    try {
      const sent = connections.map((_, i) => crypto.randomBytes(1 << 20).fill(i, 0, 1));
      for (const connection of connections) connection.send('ECHO\n');
      // All eight receives wait at once. The echoes then come last connection first, each only after the
      // one before it has arrived: run one after another, the first receive would wait for ever.
      const receiving = connections.map((connection, i) => connection.receiveExactlyAsync(sent[i].length)
        .then((echoed) => echoed, (error) => error));
      for (let i = connections.length - 1; i >= 0; i--) {
        connections[i].send(sent[i]);
        const echoed = await receiving[i];
        if (echoed instanceof Error) assert.fail(`receive ${i} did not run beside the others: ${echoed.message}`);
        assert.ok(echoed.equals(sent[i]), `connection ${i}: the echoed bytes differ`);
      }
    } finally {
      for (const connection of connections) connection.close();
    }
  },
  'the Promise forms': async () => {
    const connection = new vantoril.Connection({ library });
    await connection.connectAsync('127.0.0.1', port);
    try {
      await connection.sendAsync('SEND 10 CLOSE\n');
      assert.ok((await connection.receiveExactlyAsync(10)).equals(pattern31(10)));
      await assert.rejects(connection.receiveExactlyAsync(5),
        (error) => error instanceof vantoril.ConnectionClosedError);
      assert.strictEqual((await connection.receiveAsync(5)).length, 0);
    } finally {
      connection.close();
    }
    await assert.rejects(vantoril.connectAsync('127.0.0.1', closedPort, { library }),
      (error) => !(error instanceof vantoril.ProbeRefusedError) && error.code === 'ECONNREFUSED' &&
        error.errno === refusedCode);
    await assert.rejects(vantoril.connectAsync('127.0.0.1', 72636, { library }), RangeError);
  },
  'a refused connect after a stale code': async () => {
    // TCP's own code, fresh, on both forms.
    plantErrorCode(timeoutCode);
    const refused = (error) => error.code === 'ECONNREFUSED';
    assert.throws(() => vantoril.connect('127.0.0.1', closedPort, { library }), refused);
    plantErrorCode(timeoutCode);
    await assert.rejects(vantoril.connectAsync('127.0.0.1', closedPort, { library }), refused);
  },
  'EPIPE after a reset': async () => {
    const connection = vantoril.connect('127.0.0.1', port, { library });
    try {
      connection.send('CLOSE\n');
      sleep(200);
      // The peer has gone: this send draws its reset, the next one finds the connection broken.
      connection.send('x');
      sleep(200);
      const broken = windows ? ['ECONNRESET', 'ECONNABORTED', 'EPIPE'] : ['EPIPE'];
      const seen = [];
      const check = (error) => seen.push(error.code) && (broken.includes(error.code) || assert.fail(error));
      assert.throws(() => connection.send('y'), check);
      await assert.rejects(connection.sendAsync('z'), check);
      return seen.join(', ');
    } finally {
      connection.close();
    }
  },
  'sends of 4 GiB (over it where the runtime allows) and over 2 GiB to a counting peer': async () => {
    // Natively only: the test holds one buffer as long as the runtime allows (4 GiB on Node.js 20).
    const buffer = require('buffer');
    const sizes = [Math.min(buffer.constants.MAX_LENGTH, 2 ** 32 + 5), 2 ** 31 + 5];
    if (windows) return 'skipped: natively only';
    if (os.freemem() < sizes[0] + (1 << 30)) return `skipped: ${os.freemem()} bytes of memory free`;
    // The first through send, the second through sendAsync.
    for (const [size, form] of [[sizes[0], 'send'], [sizes[1], 'sendAsync']]) {
      // Mostly zero pages (untouched, so not resident), marked around the pieces' bounds.
      const data = Buffer.alloc(size);
      for (const at of [0, 2 ** 31 - 2, 2 ** 31 - 1, 2 ** 31, 2 ** 32 - 1, size - 1]) {
        if (at < size) data[at] = (at % 251) + 1;
      }
      const digest = crypto.createHash('sha256');
      for (let at = 0; at < size; at += 1 << 30) digest.update(data.subarray(at, Math.min(size, at + (1 << 30))));
      const connection = vantoril.connect('127.0.0.1', port, { library, timeout: 60000 });
      try {
        connection.send(`SINK ${size}\n`);
        await connection[form](data);
        const answer = connection.receiveExactly(size.toString().length + 66).toString();
        assert.strictEqual(answer, `${size} ${digest.digest('hex')}\n`, `${form} of ${size} bytes`);
      } finally {
        connection.close();
      }
    }
    return `${sizes[0]} bytes by send, ${sizes[1]} by sendAsync`;
  },
  'every code of the shared error table has its kind, and no other code has one': () => {
    const table = JSON.parse(fs.readFileSync(path.join(__dirname, '..', '..', 'bindings', 'error-kinds.json'), 'utf8'));
    const listed = new Set();
    for (const { platform, op, code, kind } of table.codes) {
      listed.add(`${platform} ${op} ${code}`);
      const [bindingKind, nodeCode] = bindingErrors.kindOf(op, code, platform);
      assert.strictEqual(bindingKind, kind, `${platform} ${op} ${code}`);
      assert.ok(/^(E[A-Z]+|ERR_[A-Z_]+)$/.test(nodeCode), `${kind}: ${nodeCode}`);
      assert.ok(kind in table.kinds, kind);
    }
    for (const [platform, ops] of Object.entries(bindingErrors.KINDS)) {
      for (const [group, codes] of Object.entries(ops)) {
        const within = { any: ['connect', 'send', 'recv'], transfer: ['send', 'recv'] }[group] || [group];
        for (const code of Object.keys(codes)) {
          for (const op of within) assert.ok(listed.has(`${platform} ${op} ${code}`), `${platform} ${op} ${code}`);
        }
      }
    }
    return `${table.codes.length} codes`;
  },
  'a close wakes a pending receive; the next connection keeps its bytes (200 rounds)': async () => {
    const server = await secretServer();
    // Harmless signals to the process while the receive waits, as a collector or the application sends them.
    const ignore = () => {};
    if (!windows) process.on('SIGWINCH', ignore);
    const deadline = Date.now() + 120000;
    let rounds = 0;
    try {
      for (; rounds < 200 && Date.now() < deadline; rounds++) {
        const a = await vantoril.connectAsync('127.0.0.1', port, { library });
        a.send('SILENT\n');
        const pending = a.receiveAsync(64).then((bytes) => bytes, (error) => error);
        // Closed before, as and after the pool thread blocks in the receive.
        await delay(rounds % 4);
        if (!windows) process.kill(process.pid, 'SIGWINCH');
        a.close();
        server.secret = crypto.randomBytes(48);
        const b = await vantoril.connectAsync('127.0.0.1', server.address().port, { library, timeout: 5000 });
        try {
          const outcome = await Promise.race([pending, delay(2000).then(() => 'still pending after 2 s')]);
          assert.ok(outcome instanceof vantoril.ClosedError && outcome.code === 'ERR_SOCKET_CLOSED',
            `round ${rounds}: ${outcome instanceof Buffer ? `received ${outcome.toString('hex')}` : outcome}`);
          assert.ok((await b.receiveExactlyAsync(48)).equals(server.secret), `round ${rounds}: B's secret`);
        } finally {
          b.close();
        }
      }
    } finally {
      if (!windows) process.off('SIGWINCH', ignore);
      server.close();
    }
    assert.ok(rounds >= 20, `${rounds} rounds in 120 s`);
    return `${rounds} rounds`;
  },
  'calls after a close fail with the closed error': async () => {
    const connection = vantoril.connect('127.0.0.1', port, { library });
    connection.close();
    const closed = (error) => error instanceof vantoril.ClosedError && error.code === 'ERR_SOCKET_CLOSED';
    assert.throws(() => connection.send('x'), closed);
    assert.throws(() => connection.receive(1), closed);
    await assert.rejects(connection.receiveExactlyAsync(1), closed);
    // A close during a connect gives the new handle straight back.
    const connecting = new vantoril.Connection({ library });
    const connected = connecting.connectAsync('127.0.0.1', port);
    connecting.close();
    await assert.rejects(connected, closed);
    assert.strictEqual(connecting.connected, false);
    // The close outweighs the connect's own failure too.
    const refused = new vantoril.Connection({ library });
    const refusing = refused.connectAsync('127.0.0.1', closedPort);
    refused.close();
    await assert.rejects(refusing, closed);
  },
  'a collected connection gives its handle back once, never the next connection\'s': async () => {
    v8.setFlagsFromString('--expose-gc');
    const gc = vm.runInNewContext('gc');
    const collected = async () => {
      gc();
      for (let i = 0; i < 5; i++) await delay(1);
    };
    // Closed, then collected: the close gave the number back and the next connection may have it.
    let dropped = vantoril.connect('127.0.0.1', port, { library });
    dropped.close();
    dropped = null;
    const next = vantoril.connect('127.0.0.1', port, { library, timeout: 5000 });
    try {
      await collected();
      next.send('ECHO\nstill mine');
      assert.strictEqual(next.receiveExactly(10).toString(), 'still mine');
    } finally {
      next.close();
    }
    // Dropped open: its socket is closed when it is collected, so the peer sees the end.
    const seen = await new Promise((resolve) => {
      const server = net.createServer((socket) => {
        socket.on('error', () => {});
        socket.on('close', () => resolve('closed'));
        server.close();
      }).listen(0, '127.0.0.1', async () => {
        vantoril.connect('127.0.0.1', server.address().port, { library });
        await collected();
        setTimeout(() => resolve('still open after 5 s'), 5000).unref();
      });
    });
    assert.strictEqual(seen, 'closed');
  },
  'exit and the end of the loop with a receive pending each end within 2 s': () => {
    const [, baselineCode, baseline] = lifeChild('baseline');
    assert.strictEqual(baselineCode, 0);
    const took = [];
    for (const [mode, expected] of [['exit', ''], ['after-close', 'ERR_SOCKET_CLOSED\n']]) {
      const [text, code, milliseconds] = lifeChild(mode);
      assert.ok(code === 0 && text.replace(/\r/g, '') === expected, `${mode}: exit ${code}, ${JSON.stringify(text)}`);
      assert.ok(milliseconds < baseline + 2000, `${mode}: ${milliseconds} ms, the baseline ${baseline} ms`);
      took.push(`${mode} ${milliseconds} ms`);
    }
    return `${took.join(', ')}, baseline ${baseline} ms`;
  },
  'a refused connect after setOutput(fn) and setOutput(event) gives ECONNREFUSED': () => {
    for (const mode of ['refused-function', 'refused-event']) {
      const [stdout] = outputChild(mode, closedPort);
      assert.strictEqual(stdout.replace(/\r/g, ''), `ECONNREFUSED ${refusedCode}\n`, mode);
    }
  },
  'four worker threads probing at once lose no line': () => {
    const [stdout, lines] = outputChild('workers');
    assert.strictEqual(stdout.replace(/\r/g, ''), 'ERR_VANTORIL_OUTPUT_WORKER\n'.repeat(4));
    // The threads' probes interleave: every line whole, one pinging line and one reply per probe.
    const pinging = lines.filter((line) => line === 'Pinging 127.0.0.1 with 32 bytes of data:');
    checkProbeLines(lines.filter((line) => !pinging.includes(line)).flatMap((reply) => [pinging[0], reply]), 40);
    assert.strictEqual(pinging.length, 40, JSON.stringify(lines));
  },
  'connectAsync resolves with its lines handed on': () => {
    // Windows: the DLL writes a pipe in 4 KiB batches, so the lines come in bursts.
    if (windows) return 'skipped: Linux only';
    const [stdout, lines] = outputChild('resolved');
    checkProbeLines(lines, 3);
    assert.strictEqual(stdout, '2\n4\n6\n');
  },
  'closed connection': () => {
    const connection = new vantoril.Connection({ library });
    assert.throws(() => connection.send('x'), /not open/);
    connection.close();
  },
};

(async () => {
  for (const [name, run] of Object.entries(cases)) {
    const note = await run();
    console.log(`case ${name}: ok${note ? ` (${note})` : ''}`);
  }
  console.log('binding test: ok');
})().catch((error) => {
  console.error(error);
  process.exit(1);
});
