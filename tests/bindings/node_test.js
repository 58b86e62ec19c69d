'use strict';
// The Node.js binding against a built library and the echo peer (tests/support/peer.py):
//   node node_test.js LIBRARY        with VANTORIL_PEER_PORT and VANTORIL_CLOSED_PORT set
// Prints one line per case and "binding test: ok" at the end; any failure throws.
const assert = require('assert');
const childProcess = require('child_process');
const koffi = require('koffi');
const vantoril = require('vantoril');

const library = process.argv[2];
const port = Number(process.env.VANTORIL_PEER_PORT);
const closedPort = Number(process.env.VANTORIL_CLOSED_PORT);
const timeoutCode = process.platform === 'win32' ? 10060 : 11; // WSAETIMEDOUT, EAGAIN
const refusedCode = process.platform === 'win32' ? 10061 : 111; // WSAECONNREFUSED, ECONNREFUSED
const resetCode = process.platform === 'win32' ? 10054 : 104; // WSAECONNRESET, ECONNRESET

// Leaves an error code behind, as an earlier call of the process would.
const plantErrorCode = process.platform === 'win32'
  ? koffi.load('ws2_32.dll').func('void __stdcall WSASetLastError(int code)')
  : (code) => koffi.errno(code);

function pattern(count) {
  const bytes = Buffer.alloc(count);
  for (let i = 0; i < count; i++) bytes[i] = (i * 131 + 17) & 0xff;
  return bytes;
}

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
  'closed connection': () => {
    const connection = new vantoril.Connection({ library });
    assert.throws(() => connection.send('x'), /not open/);
    connection.close();
  },
};

for (const [name, run] of Object.entries(cases)) {
  run();
  console.log(`case ${name}: ok`);
}
console.log('binding test: ok');
