// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

// Sends a message to an echo peer and reads it back: tsc, then node echo.js HOST PORT.
// "module": "nodenext" in tsconfig.json makes tsc write what Node.js loads as it is: this file becomes
// CommonJS (no "type": "module" beside it), and the import a require() of the package.
import * as vantoril from 'vantoril';

const [host, port] = [process.argv[2], Number(process.argv[3])];
const message = Buffer.from('hello from TypeScript');
const connection = vantoril.connect(host, port, { timeout: 2000 });
try {
  connection.send(message);
  console.log('echoed:', connection.receiveExactly(message.length).toString());
} finally {
  connection.close();
}
