// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

// The package's declarations as a TypeScript user under --strict meets them: every call of the Promise
// API, the output choice, the errors and `using`. Compiled with --noEmit only.
import * as vantoril from 'vantoril';
import { ClosedError, Connection, ProbeRefusedError, VantorilError } from 'vantoril';

async function echo(host: string, port: number): Promise<string> {
  vantoril.setOutput((line: string) => console.error(`probe: ${line}`));
  vantoril.output.on('line', (line) => console.error(line.toUpperCase()));
  await using connection: Connection = await vantoril.connectAsync(host, port, { timeout: 2000 });
  await connection.sendAsync('hello');
  const first: Buffer = await connection.receiveAsync(16);
  const rest: Buffer = await connection.receiveExactlyAsync(5 - first.length);
  return Buffer.concat([first, rest]).toString();
}

function plain(host: string, port: number): number {
  vantoril.setOutput(null);
  vantoril.setOutput('stdout');
  using connection = vantoril.connect(host, port);
  connection.timeout = null;
  connection.send(new Uint8Array([1, 2, 3]));
  return connection.receiveExactly(3).length;
}

async function kinds(): Promise<string> {
  const later = new Connection({ library: vantoril.candidates()[0] });
  try {
    await later.connectAsync('127.0.0.1', 7);
    return vantoril.runtimeId();
  } catch (error) {
    if (error instanceof ProbeRefusedError) return error.reason;
    if (error instanceof ClosedError) return error.kind;
    if (error instanceof VantorilError && error.code === 'EPIPE') return String(error.errno);
    throw error;
  }
}

export { echo, plain, kinds };
