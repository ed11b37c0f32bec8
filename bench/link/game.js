'use strict';
// A game on /ws/game, run inside the relay's namespace by the link bench:
// prints each message it receives as one line, the arrival time first
// (process.hrtime, the machine's monotonic clock, which the bench reads
// too), a tab, then the message. It ends when its standard input closes.
//
//   node bench/link/game.js ws://127.0.0.1:PORT/ws/game

const path = require('node:path');

const WebSocket = require(require.resolve('ws', { paths: [path.resolve(__dirname, '..', '..')] }));

const socket = new WebSocket(process.argv[2]);
socket.on('open', () => process.stdout.write('open\n'));
socket.on('message', (data) => {
  const at = process.hrtime.bigint();
  process.stdout.write(`${at}\t${data.toString()}\n`);
});
socket.on('error', (err) => {
  process.stderr.write(`game: ${err.message}\n`);
  process.exit(1);
});
socket.on('close', () => {
  process.stderr.write('game: the relay closed the connection\n');
  process.exit(1);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
