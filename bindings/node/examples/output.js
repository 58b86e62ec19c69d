// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

'use strict';
const vantoril = require('vantoril');

const [host, port] = [process.argv[2], Number(process.argv[3])];
// Before the first connection: on Windows the choice is fixed when the DLL is loaded.
vantoril.setOutput((line) => console.error(`[probe] ${line}`));
const connection = vantoril.connect(host, port, { timeout: 2000 });
try {
  connection.send('ping');
  console.log('echoed:', connection.receiveExactly(4).toString());
} finally {
  connection.close();
}
