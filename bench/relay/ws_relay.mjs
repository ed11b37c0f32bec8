// The peer the relay bench measures against: a minimal relay on Node's `ws`
// package, the one a Node developer would write. Controllers' messages go to
// every game as they are; nothing is parsed. Prints "port N" once listening,
// and runs until stdin ends or SIGTERM.
import { WebSocketServer } from 'ws';

const server = new WebSocketServer({ host: '127.0.0.1', port: 0, perMessageDeflate: false });
const games = new Set();

server.on('connection', (socket, request) => {
  if (request.url === '/ws/game') {
    games.add(socket);
    socket.on('close', () => games.delete(socket));
  } else if (request.url === '/ws/controller') {
    socket.on('message', (data, isBinary) => {
      for (const game of games) {
        game.send(data, { binary: isBinary });
      }
    });
  } else {
    socket.close(1008);
  }
});

server.on('listening', () => {
  process.stdout.write(`port ${server.address().port}\n`);
});

process.on('SIGTERM', () => process.exit(0));
