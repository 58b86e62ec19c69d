'use strict';
// Sends a message to an echo peer and reads it back: node echo.js HOST PORT
// The peer is tests/support/peer.py, which wants a command line ("ECHO") first.
const vantoril = require('vantoril');

const [host, port] = [process.argv[2], Number(process.argv[3])];
const message = Buffer.from('hello from Node.js');
const connection = vantoril.connect(host, port, { timeout: 5000 });
try {
  connection.send('ECHO\n');
  connection.send(message);
  const reply = connection.receiveExactly(message.length);
  console.log('echoed:', reply.toString());
} finally {
  connection.close();
}
