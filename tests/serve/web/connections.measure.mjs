// Not a test: measures what the bridge holds, for docs/performance.md. Idle connections (open,
// nothing sent) and event streams, each time as many as asked, from loopback addresses of their
// own; the bridge's memory (RSS) before and with them; and a stop's latency while the streams
// are open and a dome's frames go out to every one of them. Prints one line of JSON.
//   ulimit -n 20000; node connections.measure.mjs [idle] [streams]
import http from 'node:http';
import net from 'node:net';
import { readFileSync } from 'node:fs';
import { startDome, startBridge, FRAME_PAIR_MS, api } from './harness.mjs';

const IDLE = Number(process.argv[2] || 2000);
const STREAMS = Number(process.argv[3] || 4000);
const PER_ADDRESS = 60;
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
const rssKib = (pid) => Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+) kB/)[1]);
const address = (block, i) => `127.${block}.${1 + Math.floor(i / PER_ADDRESS / 250)}.${1 + (Math.floor(i / PER_ADDRESS) % 250)}`;

const dome = await startDome();
const bridge = await startBridge(dome, {
  config: `[limits]\nconnections = 4096\nconnections_per_client = ${PER_ADDRESS}\nrequests_per_second = 5000\nburst = 5000\n`,
});
const pid = bridge.process.pid;
const port = Number(new URL(bridge.base).port);
await sleep(500);
const base = rssKib(pid);

const idle = [];
await Promise.all(Array.from({ length: IDLE }, (_, i) => new Promise((done) => {
  const socket = net.connect({ host: '127.0.0.1', port, localAddress: address(10, i) }, done);
  socket.on('error', done);
  idle.push(socket);
})));
await sleep(1000);
const withIdle = rssKib(pid);
const idleHeld = idle.filter((s) => !s.destroyed && s.readyState === 'open').length;
for (const socket of idle) socket.destroy();
await sleep(6000);  // past the header deadline: every one is gone
const afterIdle = rssKib(pid);

const streams = [];
const opened = await Promise.all(Array.from({ length: STREAMS }, (_, i) => new Promise((done) => {
  const request = http.get({ host: '127.0.0.1', port, path: '/api/events', localAddress: address(20, i), agent: false },
    (response) => { response.resume(); done(response.statusCode); });
  request.on('error', () => done(0));
  streams.push(request);
})));
await sleep(1000);
const withStreams = rssKib(pid);

await api(bridge, 'POST', '/api/domes/1/move', { direction: 'left', lease_ms: 5000 });
await dome.waitForLine(/dome 1 now moving left/);
await sleep(1000);
const from = dome.lines.length;
const issued = Date.now();
await api(bridge, 'POST', '/api/domes/1/stop');
const stopped = await dome.waitForLine(/dome 1 now stopped/, { from, bound: 10000 });
const withFrames = rssKib(pid);

console.log(JSON.stringify({
  rssKib: { base, withIdle, afterIdle, withStreams, withFrames },
  idle: { asked: IDLE, held: idleHeld, kibEach: +((withIdle - base) / IDLE).toFixed(2) },
  streams: { asked: STREAMS, served: opened.filter((s) => s === 200).length,
    kibEach: +((withStreams - afterIdle) / STREAMS).toFixed(2) },
  stopAtDomeMs: stopped.at - issued,
  stopBoundMs: 2 * FRAME_PAIR_MS,
}));
for (const request of streams) request.destroy();
await bridge.stop();
await dome.stop();
