// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

'use strict';
const vantoril = require('vantoril');

const [host, port] = [process.argv[2], Number(process.argv[3])];
const message = Buffer.from('hello from Node.js');
const failures = { ECONNREFUSED: `nothing listens on ${host}:${port}`, ETIMEDOUT: 'no answer within 2 s' };
try {
  const connection = vantoril.connect(host, port, { timeout: 2000 });
  try {
    connection.send(message);
    console.log('echoed:', connection.receiveExactly(message.length).toString());
  } finally {
    connection.close();
  }
} catch (error) {
  if (!(error.code in failures)) throw error;
  console.error(failures[error.code]);
  process.exitCode = 1;
}
