// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

'use strict';
// A process of the Node.js binding test that chooses where the library's lines go before its first load,
// probes 127.0.0.1 three times (twice in the synchronous form, once in the Promise form), and at exit
// writes the lines it was handed to stderr as "\nLINES <json>".
//   node node_output_child.js MODE LIBRARY PORT
const vantoril = require('vantoril');

const [mode, library, port] = [process.argv[2], process.argv[3], Number(process.argv[4])];
const lines = [];
const take = (line) => lines.push(line);
// The binding hands on its last lines in its own exit handler, registered before this one.
process.on('exit', () => process.stderr.write(`\nLINES ${JSON.stringify(lines)}`));

function probe() {
  vantoril.connect('127.0.0.1', port, { library }).close();
}

async function probes() {
  probe();
  probe();
  (await vantoril.connectAsync('127.0.0.1', port, { library })).close();
}

const modes = {
  function: () => {
    vantoril.setOutput(take);
    return probes();
  },
  event: () => {
    vantoril.setOutput('event');
    vantoril.output.on('line', take);
    return probes();
  },
  nowhere: () => {
    vantoril.setOutput(null);
    return probes();
  },
  default: () => probes(),
  change: async () => {
    vantoril.setOutput(take);
    if (process.platform === 'win32') {
      await probes();
      vantoril.setOutput('event');
      vantoril.output.on('line', take);
      try {
        vantoril.setOutput(null);
      } catch (error) {
        console.log(error.code);
      }
      return;
    }
    probe();
    vantoril.setOutput(null);
    probe();
    vantoril.setOutput('stdout');
    probe();
  },
  arguments: () => {
    vantoril.setOutput(take);
    const bad = [[-1], [65536], [72636], [80.5], ['80'], [80, 'localhost'], [80, '1.2.3'], [80, '256.0.0.1'],
      [80, '01.2.3.4'], [80, '127.0.0.1 ']];
    for (const [badPort, host = '127.0.0.1'] of bad) {
      try {
        vantoril.connect(host, badPort, { library });
        console.log('connected');
      } catch (error) {
        console.log(error.name, host === '127.0.0.1' ? badPort : host);
      }
    }
  },
};

modes[mode]();
