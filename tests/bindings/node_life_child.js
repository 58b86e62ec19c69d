// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

'use strict';
// A process of the Node.js binding test that ends with a receive still pending, each way a program ends;
// the test times it from outside.
//   node node_life_child.js MODE LIBRARY PORT
//   baseline     connects, closes and ends: the time every mode takes besides its ending
//   exit         process.exit() while a receiveAsync waits on a silent peer
//   after-close  close() while a receiveAsync waits, then nothing left to do: the loop ends by itself
const vantoril = require('vantoril');

const [mode, library, port] = [process.argv[2], process.argv[3], Number(process.argv[4])];
vantoril.setOutput(null);

(async () => {
  const connection = await vantoril.connectAsync('127.0.0.1', port, { library });
  if (mode === 'baseline') {
    connection.close();
    return;
  }
  connection.send('SILENT\n');
  const pending = connection.receiveAsync(10);
  setTimeout(() => {
    if (mode === 'exit') process.exit(0);
    connection.close();
  }, 100);
  try {
    await pending;
    console.log('received');
  } catch (error) {
    console.log(error.code);
  }
})();
