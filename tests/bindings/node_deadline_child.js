// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

'use strict';
// A process of node_connect_within.py, one line per outcome on standard output:
//   node node_deadline_child.js refusals LIBRARY
//     "within yes" where the library has QBL_ConnectWithin; else "within no", then how a name and a
//     connectTimeout are refused (both before any probe, so this runs anywhere).
//   node node_deadline_child.js deadline LIBRARY SWITCHED_OFF NAME ECHO_PORT
//     in the test's namespace: the switched-off host through both forms (connectTimeout, then timeout as
//     the connect's bound), the name of the namespace's hosts file through both, a name it lacks.
const path = require('path');
const vantoril = require('vantoril');

const [mode, library, switchedOff, name, echoPort] = process.argv.slice(2);
const bindingLibrary = require(path.join(require.resolve('vantoril'), '..', 'lib', 'library.js'));
vantoril.setOutput(null);

const outcome = (error) => `${error.name} ${error.code} ${error.kind} ${error.errno}`;

function refusals() {
  if (bindingLibrary.load(library).connectWithin) {
    console.log('within yes');
    return;
  }
  console.log('within no');
  for (const [host, options] of [['terminal.vantoril.test', {}], ['127.0.0.1', { connectTimeout: 2000 }]]) {
    try {
      vantoril.connect(host, 9, { library, ...options }).close();
      console.log('connected');
    } catch (error) {
      // The message says why: the library lacks the entry point.
      console.log(error.name, error.code, /QBL_ConnectWithin/.test(error.message));
    }
  }
}

// "FORM HOST: outcome seconds" for a connect that fails.
async function timed(form, host, options, connect) {
  const started = Date.now();
  try {
    (await connect(host, 7, { library, ...options })).close();
    console.log(`${form} ${host}: connected`);
  } catch (error) {
    console.log(`${form} ${host}: ${outcome(error)} ${((Date.now() - started) / 1000).toFixed(1)}`);
  }
}

async function echoed(form, connection) {
  try {
    if (form === 'sync') {
      connection.send(form);
      return connection.receiveExactly(form.length).toString();
    }
    await connection.sendAsync(form);
    return (await connection.receiveExactlyAsync(form.length)).toString();
  } finally {
    connection.close();
  }
}

async function deadline() {
  await timed('sync', switchedOff, { connectTimeout: 1000, timeout: 60000 }, vantoril.connect);
  await timed('async', switchedOff, { timeout: 1000 }, vantoril.connectAsync);
  const options = { library, timeout: 5000 };
  console.log(`sync ${name}: ${await echoed('sync', vantoril.connect(name, Number(echoPort), options))}`);
  console.log(`async ${name}: ${await echoed('async', await vantoril.connectAsync(name, Number(echoPort), options))}`);
  await timed('sync', 'missing.vantoril.test', {}, vantoril.connect);
}

(mode === 'refusals' ? Promise.resolve(refusals()) : deadline()).catch((error) => {
  console.log('FAILED', error);
  process.exitCode = 1;
});
