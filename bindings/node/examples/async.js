// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

'use strict';
const vantoril = require('vantoril');

const [host, port] = [process.argv[2], Number(process.argv[3])];

async function echo(text) {
  const connection = await vantoril.connectAsync(host, port, { timeout: 2000 });
  try {
    await connection.sendAsync(text);
    return (await connection.receiveExactlyAsync(Buffer.byteLength(text))).toString();
  } finally {
    connection.close();
  }
}

// Three connections at once; the event loop stays free while they wait.
Promise.all(['one', 'two', 'three'].map(echo)).then((echoed) => console.log('echoed:', echoed.join(' ')));
