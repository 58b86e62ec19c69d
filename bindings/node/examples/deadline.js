// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

'use strict';
const vantoril = require('vantoril');

// A host name or a dotted address: a switched-off host costs the probe's 5 s, then 2 s at most.
const [host, port] = [process.argv[2], Number(process.argv[3])];
try {
  const connection = vantoril.connect(host, port, { connectTimeout: 2000, timeout: 10000 });
  try {
    connection.send('hello');
    console.log('echoed:', connection.receiveExactly(5).toString());
  } finally {
    connection.close();
  }
} catch (error) {
  if (error.code !== 'ETIMEDOUT') throw error;
  console.error(`no TCP answer from ${host} within 2 s`);
  process.exitCode = 1;
}
