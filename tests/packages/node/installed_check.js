// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

'use strict';
// The installed package, run from an application's folder with no setting: the library is the one in
// the package's prebuilds/, 1 MiB echoes intact, the Promise forms, a port out of range refused, a refusal
// and a time-out carry the codes Node.js names, a stale errno is never reported, and a library that
// cannot load names the places and VANTORIL_LIBRARY.
//   node installed_check.js ECHO_PORT CLOSED_PORT SILENT_PORT EXPECTED_LIBRARY
const assert = require('assert');
const childProcess = require('child_process');
const path = require('path');
const vantoril = require('vantoril');

const [echoPort, closedPort, silentPort] = process.argv.slice(2, 5).map(Number);
const expectedLibrary = process.argv[5];

const cases = {
  'library inside the package': () => {
    const found = path.resolve(vantoril.candidates()[0]);
    assert.strictEqual(found.toLowerCase(), path.resolve(expectedLibrary).toLowerCase());
  },
  'echo 1 MiB': () => {
    const sent = Buffer.alloc(1 << 20);
    for (let i = 0; i < sent.length; i++) sent[i] = (i * 131 + 17) & 0xff;
    const connection = vantoril.connect('127.0.0.1', echoPort, { timeout: 20000 });
    try {
      connection.send(sent);
      assert.ok(connection.receiveExactly(sent.length).equals(sent), 'the echoed bytes differ');
    } finally {
      connection.close();
    }
  },
  'Promise forms': async () => {
    const connection = await vantoril.connectAsync('127.0.0.1', echoPort, { timeout: 20000 });
    try {
      await connection.sendAsync('abc');
      assert.strictEqual((await connection.receiveExactlyAsync(3)).toString(), 'abc');
    } finally {
      connection.close();
    }
  },
  'bad port': () => {
    assert.throws(() => vantoril.connect('127.0.0.1', 72636), RangeError);
  },
  'refused': () => {
    assert.throws(() => vantoril.connect('127.0.0.1', closedPort), (error) => error.code === 'ECONNREFUSED');
  },
  'time-out': () => {
    const connection = vantoril.connect('127.0.0.1', silentPort, { timeout: 200 });
    try {
      assert.throws(() => connection.receive(10), (error) => error.code === 'ETIMEDOUT');
    } finally {
      connection.close();
    }
  },
  'load failure names the way out': () => {
    // In a process of its own: the package keeps the library it loaded.
    const missing = path.join(__dirname, 'no-such-library');
    const result = childProcess.spawnSync(process.execPath, ['-e', "new (require('vantoril').Connection)()"],
      { cwd: __dirname, env: { ...process.env, VANTORIL_LIBRARY: missing }, encoding: 'utf8' });
    assert.notStrictEqual(result.status, 0);
    assert.ok(result.stderr.includes(`VANTORIL_LIBRARY=${missing}`), result.stderr);
  },
};

(async () => {
  for (const [name, run] of Object.entries(cases)) {
    await run();
    console.log(`case ${name}: ok`);
  }
  console.log('installed package: ok');
})().catch((error) => {
  console.error(error);
  process.exit(1);
});
