// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

'use strict';
const vantoril = require('vantoril');

const [host, port] = [process.argv[2], Number(process.argv[3])];

async function main() {
  const connection = await vantoril.connectAsync(host, port);
  // Nothing was sent, so an echo server sends nothing back: the receive waits until the close wakes it.
  const waiting = connection.receiveAsync(100);
  setTimeout(() => connection.close(), 100);
  try {
    await waiting;
  } catch (error) {
    if (error.code !== 'ERR_SOCKET_CLOSED') throw error;
    console.log(`closed while receiving: ${error.code}`);
  }
  // Nothing is left to wait for: the program ends here.
}

main();
