// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

'use strict';
const vantoril = require('vantoril');

const [host, port] = [process.argv[2], Number(process.argv[3])];
try {
  vantoril.connect(host, port).close();
  console.log('connected');
} catch (error) {
  if (error instanceof vantoril.ProbeRefusedError) {
    console.error(`the probe refused ${host}: ${error.reason}`);
  } else if (error instanceof RangeError || error instanceof TypeError) {
    console.error(`not a host this library takes and a port from 0 to 65535: ${error.message}`);
  } else if (error.code === 'ECONNREFUSED') {
    console.error(`refused: nothing listens on ${host}:${port}`);
  } else {
    console.error(`could not connect: ${error.code}`);
  }
  process.exitCode = 1;
}
