// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

'use strict';
// The binding's errors: the kind of each code the library can leave, and the classes that carry them.

// The kind of each code per platform and call (bindings/error-kinds.json in the source tree, which the
// binding test checks this against): codes of every call, then those of one call or of both transfers.
// [the code's own name, kind]; a code not listed is 'other'.
const KINDS = {
  linux: {
    any: {
      100: ['ENETDOWN', 'unreachable'], 101: ['ENETUNREACH', 'unreachable'], 103: ['ECONNABORTED', 'aborted'],
      104: ['ECONNRESET', 'reset'], 110: ['ETIMEDOUT', 'timeout'], 111: ['ECONNREFUSED', 'refused'],
      113: ['EHOSTUNREACH', 'unreachable'],
    },
    connect: { 6: ['ENXIO', 'host-not-found'], 62: ['ETIME', 'slow-host'], 71: ['EPROTO', 'probe-socket'] },
    transfer: {
      9: ['EBADF', 'closed'], 32: ['EPIPE', 'broken-pipe'], 88: ['ENOTSOCK', 'closed'],
      108: ['ESHUTDOWN', 'broken-pipe'],
    },
    send: {},
    // A receive past its time-out leaves EAGAIN (SO_RCVTIMEO).
    recv: { 0: ['', 'peer-closed'], 11: ['EAGAIN', 'timeout'] },
  },
  windows: {
    any: {
      10050: ['WSAENETDOWN', 'unreachable'], 10051: ['WSAENETUNREACH', 'unreachable'],
      10053: ['WSAECONNABORTED', 'aborted'], 10054: ['WSAECONNRESET', 'reset'], 10060: ['WSAETIMEDOUT', 'timeout'],
      10061: ['WSAECONNREFUSED', 'refused'], 10065: ['WSAEHOSTUNREACH', 'unreachable'],
    },
    // The slow host's refusal is the only one that leaves no code (the binding clears it before the call).
    connect: {
      0: ['', 'slow-host'], 11001: ['WSAHOST_NOT_FOUND', 'host-not-found'], 11002: ['WSATRY_AGAIN', 'host-not-found'],
      11003: ['WSANO_RECOVERY', 'host-not-found'], 11004: ['WSANO_DATA', 'host-not-found'],
    },
    // A blocking call that the socket's close ended: 10004 (WSAEINTR) too.
    transfer: {
      10004: ['WSAEINTR', 'closed'], 10009: ['WSAEBADF', 'closed'], 10038: ['WSAENOTSOCK', 'closed'],
      10058: ['WSAESHUTDOWN', 'broken-pipe'],
    },
    send: {},
    recv: { 0: ['', 'peer-closed'] },
  },
};

// Each kind's Node.js code; unreachable keeps the code's own name (ENETDOWN, ENETUNREACH, EHOSTUNREACH).
const CODES = {
  refused: 'ECONNREFUSED', reset: 'ECONNRESET', aborted: 'ECONNABORTED', timeout: 'ETIMEDOUT',
  'broken-pipe': 'EPIPE', 'host-not-found': 'ENOTFOUND', 'slow-host': 'EPROBESLOW', 'probe-socket': 'EPROBESOCKET',
  closed: 'ERR_SOCKET_CLOSED', 'peer-closed': 'ECONNCLOSED', other: 'EVANTORIL',
};

// The probe's refusals: ProbeRefusedError's reason and what it means.
const REFUSALS = {
  'slow-host': ['slow', 'the host answered too slowly (last round trip over 1000 ms)'],
  'host-not-found': ['not-resolved', 'the host did not resolve'],
  'probe-socket': ['socket', "the probe's own ICMP socket failed"],
};

const PLATFORM = process.platform === 'win32' ? 'windows' : 'linux';

/** [kind, Node.js code] of a code left by a call: op 'connect', 'send' or 'recv'; platform 'linux' or 'windows'. */
function kindOf(op, errno, platform = PLATFORM) {
  const table = KINDS[platform];
  const ops = op === 'connect' ? [table.any, table.connect] : [table.any, table.transfer, table[op]];
  const entry = ops.map((codes) => codes[errno]).find(Boolean);
  if (!entry) return ['other', CODES.other];
  const [name, kind] = entry;
  return [kind, kind === 'unreachable' ? name.replace(/^WSA/, '') : CODES[kind]];
}

/**
 * A call of the library failed; errno holds the platform's socket error code (0 if none was set), kind the
 * binding's kind of it (shared with the Python and C# bindings) and code its Node.js name (ECONNREFUSED,
 * ECONNRESET, ETIMEDOUT, EPIPE, ...), EVANTORIL for any other.
 */
class VantorilError extends Error {
  constructor(message, errno, op = 'recv', kind = null) {
    super(`${message} (socket error ${errno})`);
    this.name = 'VantorilError';
    this.errno = errno;
    [this.kind, this.code] = kind ? [kind, CODES[kind]] : kindOf(op, errno);
  }
}

/** The peer closed the connection before receiveExactly had all the bytes it asked for. */
class ConnectionClosedError extends VantorilError {
  constructor(expected) {
    super(`the peer closed the connection before ${expected} bytes arrived`, 0, 'recv', 'peer-closed');
    this.name = 'ConnectionClosedError';
    this.expected = expected;
  }
}

/**
 * This process closed the connection (close, `using`, exit) before or while the call ran: code
 * ERR_SOCKET_CLOSED, kind 'closed'. A call pending at the close ends with it, whatever it had received.
 */
class ClosedError extends VantorilError {
  constructor(what) {
    super(what, 0, 'recv', 'closed');
    this.name = 'ClosedError';
  }
}

/**
 * The probe refused the host, so no TCP connection was tried. reason: 'slow' (EPROBESLOW), 'not-resolved'
 * (ENOTFOUND), 'socket' (EPROBESOCKET: the probe's own socket failed).
 */
class ProbeRefusedError extends VantorilError {
  constructor(host, errno, kind) {
    const [reason, why] = REFUSALS[kind];
    super(`the probe refused ${host}: ${why}`, errno, 'connect', kind);
    this.name = 'ProbeRefusedError';
    this.reason = reason;
  }
}

function connectFailure(host, port, errno) {
  const [kind] = kindOf('connect', errno);
  if (REFUSALS[kind]) return new ProbeRefusedError(host, errno, kind);
  return new VantorilError(`could not connect to ${host}:${port}`, errno, 'connect');
}

function argumentError(Kind, message, code) {
  const error = new Kind(message);
  error.code = code;
  return error;
}

module.exports = {
  ClosedError, ConnectionClosedError, KINDS, ProbeRefusedError, VantorilError, argumentError, connectFailure,
  kindOf,
};
