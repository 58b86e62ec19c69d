// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

'use strict';
// A process of the Node.js binding test that chooses where the library's lines go before its first load,
// probes 127.0.0.1 three times (twice in the synchronous form, once in the Promise form), and at exit
// writes the lines it was handed to stderr as "\nLINES <json>".
//   node node_output_child.js MODE LIBRARY PORT
// In the mode workers, four worker threads probe at once (ten connects each) while the main thread only
// chose the output; each worker's own setOutput must refuse, with the code printed on standard output.
const workerThreads = require('worker_threads');
const vantoril = require('vantoril');

if (!workerThreads.isMainThread) {
  const { library, port } = workerThreads.workerData;
  try {
    vantoril.setOutput(() => {});
    workerThreads.parentPort.postMessage('chosen in a worker');
  } catch (error) {
    workerThreads.parentPort.postMessage(error.code);
  }
  for (let i = 0; i < 10; i++) vantoril.connect('127.0.0.1', port, { library }).close();
  return;
}

const [mode, library, port] = [process.argv[2], process.argv[3], Number(process.argv[4])];
const lines = [];
const take = (line) => lines.push(line);
// The binding hands on its last lines in its own exit handler, registered before this one.
process.on('exit', () => process.stderr.write(`\nLINES ${JSON.stringify(lines)}`));

function refused(choose) {
  choose();
  try {
    vantoril.connect('127.0.0.1', port, { library }).close();
    console.log('connected');
  } catch (error) {
    console.log(error.code, error.errno);
  }
}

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
  // A refused connect (PORT is a closed one): the code that TCP left, not one of the lines' own reading.
  'refused-function': () => refused(() => vantoril.setOutput(take)),
  'refused-event': () => refused(() => {
    vantoril.setOutput('event');
    vantoril.output.on('line', take);
  }),
  // The lines of each connect are there when its Promise resolves: the count then.
  resolved: async () => {
    vantoril.setOutput(take);
    for (let i = 0; i < 3; i++) {
      const connection = await vantoril.connectAsync('127.0.0.1', port, { library });
      console.log(lines.length);
      connection.close();
    }
  },
  workers: async () => {
    vantoril.setOutput(take);
    const workers = Array.from({ length: 4 }, () => new workerThreads.Worker(__filename,
      { argv: [mode, library, String(port)], workerData: { library, port } }));
    const ended = workers.map((worker) => new Promise((resolve, reject) => {
      worker.once('message', (code) => console.log(code));
      worker.once('error', reject);
      worker.once('exit', resolve);
    }));
    await Promise.all(ended);
  },
  // Ports and hosts that no library takes (forms the C resolver reads as addresses: 0x7f.1 is 127.0.0.1),
  // and a name where the library has no QBL_ConnectWithin (where it has, names are tried only in a
  // namespace of the test's own: here one would reach the machine's resolver).
  arguments: () => {
    vantoril.setOutput(take);
    const bad = [[-1], [65536], [72636], [80.5], ['80'], [80, '1.2.3'], [80, '256.0.0.1'], [80, '01.2.3.4'],
      [80, '127.0.0.1 '], [80, '0x7f.1'], [80, 'host.123'], [80, 'under_score.test'], [80, '::1']];
    const bindingLibrary = require(require('path').join(require.resolve('vantoril'), '..', 'lib', 'library.js'));
    if (!bindingLibrary.load(library).connectWithin) bad.push([80, 'localhost']);
    for (const [badPort, host = '127.0.0.1'] of bad) {
      try {
        vantoril.connect(host, badPort, { library });
        console.log('connected');
      } catch (error) {
        console.log(error.name, error.code, host === '127.0.0.1' ? badPort : host);
      }
    }
  },
};

modes[mode]();
