// The bridge against hostile clients on loopback, all at once, for a bounded time: 500
// connections from one address that never finish their headers, 1,000 event streams from 100
// addresses, a 256 MiB chunked body, a gzip bomb, pipelined requests, and bytes that are not
// UTF-8 in the path, Host, Origin and body. Meanwhile a signed-in client's stop reaches a dome
// on a line read at 4800 bit/s within the line's bound, every pipelined preset arrives, the
// bridge's memory stays under a bound and the bridge never exits.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import net from 'node:net';
import zlib from 'node:zlib';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startDome, startBridge, outputDir, FRAME_PAIR_MS, privateFolder } from './harness.mjs';

const SLOW_CONNECTIONS = 500;
const STREAM_ADDRESSES = 100;
const STREAMS_PER_ADDRESS = 10;
const CHUNKED_BYTES = 256 * 1024 * 1024;
const BOMB_BYTES = 16 * 1024 * 1024;
// One preset for each of domes 2-6: the line keeps only the newest waiting preset of a dome,
// so presets pipelined to one dome need not all reach it; to five domes they must.
const PIPELINED_PRESETS = [21, 22, 23, 24, 25];
const PRESET_DOMES = [2, 3, 4, 5, 6];
const SCHEDULING_ALLOWANCE_MS = 250;
const MEMORY_BOUND_KIB = 32 * 1024;
const TOKEN = 'hostile-test-token-0123456789';

const children = [];
const sockets = [];
const timers = [];
after(async () => {
  for (const timer of timers) clearInterval(timer);
  for (const socket of sockets) socket.destroy();
  for (const child of children.reverse()) await child.stop();
});

function rssKib(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(status.match(/VmRSS:\s+(\d+) kB/)[1]);
}

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
// A bound on a wait that must not keep the process alive once the test is over.
const bound = (ms) => new Promise((done) => setTimeout(done, ms).unref());

// A raw connection from a loopback address of its own: what it received, and when it closed.
function connect(port, localAddress) {
  const socket = net.connect({ host: '127.0.0.1', port, localAddress });
  sockets.push(socket);
  const state = { socket, received: Buffer.alloc(0), closed: false, error: null };
  socket.on('data', (chunk) => { state.received = Buffer.concat([state.received, chunk]); });
  socket.on('error', (error) => { state.error = error; });
  state.ended = new Promise((done) => socket.on('close', () => { state.closed = true; done(); }));
  state.opened = new Promise((done) => socket.on('connect', done));
  return state;
}

const statusOf = (buffer) => Number((buffer.toString('latin1').match(/^HTTP\/1\.1 (\d{3})/) || [])[1] || 0);

function answersIn(buffer) {
  const text = buffer.toString('latin1');
  return [...text.matchAll(/HTTP\/1\.1 (\d{3})[^]*?\r\n\r\n/g)].map((m) => Number(m[1]));
}

// Headers that never end: a byte a second.
function slowHeaders(port) {
  const states = [];
  for (let i = 0; i < SLOW_CONNECTIONS; i += 1) {
    const state = connect(port, '127.0.0.2');
    state.opened.then(() => state.socket.write('GET /api/domes HTTP/1.1\r\nX-Slow: '));
    state.timer = setInterval(() => { if (!state.closed) state.socket.write('a'); }, 1000);
    timers.push(state.timer);
    state.ended.then(() => clearInterval(state.timer));
    states.push(state);
  }
  return states;
}

function openStream(port, localAddress) {
  return new Promise((done) => {
    const request = http.get({
      host: '127.0.0.1', port, path: '/api/events', localAddress, agent: false,
      headers: { Authorization: `Bearer ${TOKEN}` },
    }, (response) => {
      const stream = { status: response.statusCode, bytes: 0, ended: false };
      response.on('data', (chunk) => { stream.bytes += chunk.length; });
      response.on('end', () => { stream.ended = true; });
      response.on('error', () => { stream.ended = true; });
      done(stream);
    });
    request.on('error', (error) => done({ status: 0, error: error.message, ended: true }));
    sockets.push(request);
  });
}

// Writes a chunked body of 256 MiB as fast as the bridge takes it, until the bridge answers
// or closes.
async function hugeChunkedBody(port) {
  const state = connect(port, '127.0.0.4');
  await state.opened;
  state.socket.write(`POST /api/domes/1/preset HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer ${TOKEN}\r\n` +
    'Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n');
  const piece = Buffer.concat([Buffer.from('10000\r\n'), Buffer.alloc(0x10000, 0x20), Buffer.from('\r\n')]);
  let sent = 0;
  while (sent < CHUNKED_BYTES && !state.closed && state.received.length === 0) {
    if (!state.socket.write(piece)) {
      await Promise.race([new Promise((done) => state.socket.once('drain', done)), state.ended, bound(1000)]);
    }
    sent += 0x10000;
  }
  await Promise.race([state.ended, bound(5000)]);
  return { status: statusOf(state.received), sentBytes: sent };
}

async function gzipBomb(port) {
  const bomb = zlib.gzipSync(Buffer.alloc(BOMB_BYTES, 0x20));
  const state = connect(port, '127.0.0.5');
  await state.opened;
  state.socket.write(Buffer.concat([Buffer.from(`POST /api/domes/1/preset HTTP/1.1\r\nHost: 127.0.0.1\r\n` +
    `Authorization: Bearer ${TOKEN}\r\nContent-Type: application/json\r\nContent-Encoding: gzip\r\n` +
    `Content-Length: ${bomb.length}\r\n\r\n`), bomb]));
  await Promise.race([state.ended, bound(5000)]);
  return { status: statusOf(state.received), compressedBytes: bomb.length };
}

async function pipelinedPresets(port) {
  const state = connect(port, '127.0.0.3');
  await state.opened;
  const requests = PIPELINED_PRESETS.map((preset, i) => {
    const body = JSON.stringify({ preset });
    const close = i === PIPELINED_PRESETS.length - 1 ? 'Connection: close\r\n' : '';
    return `POST /api/domes/${PRESET_DOMES[i]}/preset HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer ${TOKEN}\r\n` +
      `Content-Type: application/json\r\nContent-Length: ${body.length}\r\n${close}\r\n${body}`;
  });
  state.socket.write(requests.join(''));
  await Promise.race([state.ended, bound(15000)]);
  return answersIn(state.received);
}

// Text that is not UTF-8 where a request carries text: each must get a 4xx with a JSON body.
async function invalidText(port) {
  const auth = `Authorization: Bearer ${TOKEN}\r\n`;
  const body = Buffer.from([0x7b, 0x22, 0xfe, 0x22, 0x3a, 0x22, 0xff, 0x22, 0x7d]);  // {"\xFE":"\xFF"}
  const requests = [
    Buffer.from(`GET /\xff HTTP/1.1\r\nHost: 127.0.0.1\r\n${auth}Connection: close\r\n\r\n`, 'latin1'),
    Buffer.from(`GET /%FF HTTP/1.1\r\nHost: 127.0.0.1\r\n${auth}Connection: close\r\n\r\n`, 'latin1'),
    Buffer.from(`GET /api/domes/%C3%28 HTTP/1.1\r\nHost: \xff\xfe\r\n${auth}Connection: close\r\n\r\n`, 'latin1'),
    Buffer.from(`POST /api/domes/1/stop HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://\xc0\xaf\r\n${auth}` +
      'Content-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}', 'latin1'),
    Buffer.concat([Buffer.from(`POST /api/domes/1/move HTTP/1.1\r\nHost: 127.0.0.1\r\n${auth}` +
      `Content-Type: application/json\r\nContent-Length: ${body.length}\r\nConnection: close\r\n\r\n`), body]),
  ];
  const results = [];
  for (const request of requests) {
    const state = connect(port, '127.0.0.6');
    await state.opened;
    state.socket.write(request);
    await Promise.race([state.ended, bound(10000)]);
    const text = state.received.toString('latin1');
    const json = text.slice(text.indexOf('\r\n\r\n') + 4);
    let parsed = null;
    try { parsed = JSON.parse(Buffer.from(json, 'latin1').toString('utf8')); } catch { parsed = null; }
    results.push({ status: statusOf(state.received), json: parsed !== null && 'error' in parsed });
  }
  return results;
}

async function call(base, method, path, body) {
  const response = await fetch(base + path, {
    method,
    headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${TOKEN}` },
    body: method === 'GET' ? undefined : JSON.stringify(body ?? {}),
    signal: AbortSignal.timeout(10000),
  });
  return { status: response.status, body: await response.json() };
}

test('hostile clients all at once: the stop still goes through, in bounded memory', async () => {
  const dome = await startDome();
  children.push(dome);
  const folder = privateFolder();
  writeFileSync(join(folder, 'token'), `${TOKEN}\n`);
  const bridge = await startBridge(dome, {
    folder,
    config: '[limits]\nconnections = 1200\n',
    extra: ['--token-file', join(folder, 'token'), ...PRESET_DOMES.slice(1).flatMap((d) => ['--dome', `${d}`])],
  });
  children.push(bridge);
  const pid = bridge.process.pid;
  const port = Number(new URL(bridge.base).port);
  const rss = [{ at: Date.now(), kib: rssKib(pid) }];
  const sampler = setInterval(() => rss.push({ at: Date.now(), kib: rssKib(pid) }), 250);
  timers.push(sampler);

  assert.equal((await call(bridge.base, 'POST', '/api/domes/1/move', { direction: 'left', lease_ms: 5000 })).status, 200);
  await dome.waitForLine(/dome 1 now moving left/);

  // Everything hostile at once.
  const slow = slowHeaders(port);
  const streamsOpening = [];
  for (let a = 1; a <= STREAM_ADDRESSES; a += 1) {
    for (let s = 0; s < STREAMS_PER_ADDRESS; s += 1) streamsOpening.push(openStream(port, `127.0.1.${a}`));
  }
  const chunked = hugeChunkedBody(port);
  const bomb = gzipBomb(port);
  const pipelined = pipelinedPresets(port);
  const invalid = invalidText(port);
  const streams = await Promise.all(streamsOpening);
  const streamsServed = streams.filter((s) => s.status === 200).length;
  const openAtAccept = slow.filter((s) => !s.closed && s.received.length === 0).length;

  // The stop, with all of that going on.
  const renewals = setInterval(() => call(bridge.base, 'POST', '/api/domes/1/move',
    { direction: 'left', lease_ms: 5000 }).catch(() => {}), 1000);
  timers.push(renewals);
  await sleep(1500);
  clearInterval(renewals);
  await sleep(300);
  const from = dome.lines.length;
  const issued = Date.now();
  const stopAnswer = await call(bridge.base, 'POST', '/api/domes/1/stop');
  const answered = Date.now();
  const stopped = await dome.waitForLine(/dome 1 now stopped/, { from, bound: 10000 });
  const stopMs = stopped.at - issued;

  const [chunkedResult, bombResult, pipelinedAnswers, invalidResults] = await Promise.all([chunked, bomb, pipelined, invalid]);
  for (const [i, preset] of PIPELINED_PRESETS.entries()) {
    await dome.waitForLine(new RegExp(`dome\\s+${PRESET_DOMES[i]}\\s.*go to preset ${preset}\\b`), { bound: 10000 });
  }
  // The slow headers run out of time.
  await Promise.race([Promise.all(slow.map((s) => s.ended)), bound(15000)]);
  const slowRefusedAtOnce = slow.filter((s) => statusOf(s.received) === 429).length;
  const slowStillOpen = slow.filter((s) => !s.closed).length;
  const streamsOpenAtEnd = streams.filter((s) => s.status === 200 && !s.ended).length;
  const afterwards = await call(bridge.base, 'GET', '/api/domes');
  clearInterval(sampler);
  rss.push({ at: Date.now(), kib: rssKib(pid) });

  const stopBound = 2 * FRAME_PAIR_MS;  // the stop waits for at most the frame on the wire
  const report = {
    slowHeaderConnections: SLOW_CONNECTIONS,
    slowRefusedAtOnce,
    slowHeldAtOnce: openAtAccept,
    slowStillOpenAtEnd: slowStillOpen,
    eventStreams: streams.length,
    eventStreamsServed: streamsServed,
    eventStreamsOpenAtEnd: streamsOpenAtEnd,
    chunkedBody: chunkedResult,
    gzipBomb: bombResult,
    pipelinedAnswers,
    invalidText: invalidResults,
    stopAnsweredMs: answered - issued,
    stopAtDomeMs: stopMs,
    stopBoundMs: stopBound + SCHEDULING_ALLOWANCE_MS,
    domePaced: dome.paced,
    rssKib: { start: rss[0].kib, peak: Math.max(...rss.map((s) => s.kib)), end: rss[rss.length - 1].kib },
    rssBoundKib: MEMORY_BOUND_KIB,
  };
  writeFileSync(join(outputDir, 'serve-hostile.json'), `${JSON.stringify(report, null, 2)}\n`);
  console.log(JSON.stringify(report));

  assert.equal(stopAnswer.status, 200);
  assert.ok(stopMs <= stopBound + SCHEDULING_ALLOWANCE_MS, `stop took ${stopMs} ms`);
  assert.equal(streamsServed, STREAM_ADDRESSES * STREAMS_PER_ADDRESS, 'event streams refused');
  assert.equal(streamsOpenAtEnd, streamsServed, 'event streams closed');
  // Past the per-address cap a connection is let in for a signed-in stop only: these never
  // complete their headers, so none is answered, and they are the first to make room.
  assert.equal(slowRefusedAtOnce, 0, 'slow connections answered before their headers');
  assert.equal(slowStillOpen, 0, 'slow connections outlived the header deadline');
  assert.equal(chunkedResult.status, 413);
  assert.ok(chunkedResult.sentBytes < 64 * 1024 * 1024, `${chunkedResult.sentBytes} bytes taken`);
  assert.equal(bombResult.status, 415);
  assert.deepEqual(pipelinedAnswers, PIPELINED_PRESETS.map(() => 200));
  for (const result of invalidResults) {
    assert.ok(result.status >= 400 && result.status < 500, `status ${result.status}`);
    assert.ok(result.json, 'answer without a JSON error');
  }
  assert.equal(afterwards.status, 200);
  assert.equal(bridge.process.exitCode, null, 'the bridge exited');
  assert.ok(report.rssKib.peak <= MEMORY_BOUND_KIB, `peak memory ${report.rssKib.peak} KiB`);
});
