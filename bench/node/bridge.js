// A WebSocket-to-UDP bridge written the way most Node developers would:
// the `ws` package, one dgram socket per connection. bench/run-server
// measures it beside the bridge server under the same load.
//
//   node bridge.js [PORT] [HOST]    (port 0 picks a free one)
//
// Prints "listening HOST:PORT" once it accepts connections. The hello
// {"v":1,"host":H,"login_port":P[,"world_port":Q]} is answered with the
// same acceptance record the bridge server sends; then every binary
// message (2-byte big-endian port, datagram) goes to that port of the game
// server, and every datagram back comes as a binary message tagged with the
// port it came from. No allow rules, no limits.
'use strict';

const dgram = require('dgram');
const { WebSocketServer } = require('ws');

const port = Number(process.argv[2] ?? 8080);
const host = process.argv[3] ?? '127.0.0.1';

const wss = new WebSocketServer({ host, port });

wss.on('listening', () => {
  console.log(`listening ${host}:${wss.address().port}`);
});

wss.on('connection', (ws) => {
  let udp = null;
  let game = null;

  ws.on('message', (data, isBinary) => {
    if (udp === null) {
      let hello;
      try {
        hello = JSON.parse(data.toString());
      } catch {
        ws.close(1008, 'invalid hello');
        return;
      }
      game = hello.host;
      const loginPort = hello.login_port;
      const worldPort = hello.world_port ?? loginPort + 1;
      udp = dgram.createSocket(game.includes(':') ? 'udp6' : 'udp4');
      udp.on('message', (msg, rinfo) => {
        const frame = Buffer.allocUnsafe(2 + msg.length);
        frame.writeUInt16BE(rinfo.port, 0);
        msg.copy(frame, 2);
        ws.send(frame);
      });
      udp.on('error', (err) => console.error('udp error:', err.message));
      udp.bind(0, () => {
        ws.send(JSON.stringify({ v: 1, ok: true, ip: game, login_port: loginPort, world_port: worldPort }));
      });
      return;
    }
    if (!isBinary || data.length < 2) return;
    udp.send(data.subarray(2), data.readUInt16BE(0), game);
  });

  ws.on('close', () => {
    if (udp !== null) udp.close();
  });
  ws.on('error', () => {});
});

process.on('SIGTERM', () => process.exit(0));
process.on('SIGINT', () => process.exit(0));
