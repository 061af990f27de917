// The other clients of the stop benchmark, in a process of their own so that the process that
// stamps the dome's lines is not the one kept busy: one load, named by its case, from loopback
// addresses of its own. Prints READY once the load is in place; on SIGTERM prints one line,
// LOAD {...}, with what the load saw, and exits.
//   node load.mjs CASE '{"port":..., "token":..., "user":..., "password":...}'
import http from 'node:http';
import net from 'node:net';
import { envelope, getStatus, post, PTZ_PATH } from './soap.mjs';

const [kind, json] = process.argv.slice(2);
const setup = JSON.parse(json);
const { port, token } = setup;
const credentials = { user: setup.user, password: setup.password };
const figures = { kind };
let running = true;
const sleep = (ms) => new Promise((wake) => setTimeout(wake, ms));
const sockets = [];

// A JSON API call signed with the token, on a connection of its own; resolves with the status.
function call(method, path, body, localAddress) {
  return new Promise((done) => {
    const text = JSON.stringify(body ?? {});
    const request = http.request({
      host: '127.0.0.1', port, path, method, agent: false, localAddress,
      headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}`,
        'Content-Length': Buffer.byteLength(text) },
    }, (response) => { response.resume(); response.on('end', () => done(response.statusCode)); });
    request.setTimeout(30000, () => request.destroy(new Error('timed out')));
    request.on('error', () => done(0));
    request.end(text);
  });
}

const loads = {
  // 50 ONVIF clients, each from its own address on a kept-alive connection, polling GetStatus
  // with a UsernameToken as fast as they are answered.
  async pollers() {
    figures.polls = 0;
    figures.failedPolls = 0;
    figures.failures = {};
    const loops = Array.from({ length: 50 }, async (_, i) => {
      const agent = new http.Agent({ keepAlive: true, maxSockets: 1, localAddress: `127.0.2.${i + 1}` });
      while (running) {
        const answer = await post(port, PTZ_PATH, envelope(getStatus('profile_1'), credentials), { agent });
        if (answer.status === 200) {
          figures.polls += 1;
        } else {
          figures.failedPolls += 1;
          const why = `${answer.status} ${(answer.body || answer.error || '').match(/<[^>]*Text[^>]*>([^<]*)</)?.[1] ?? answer.error ?? ''}`;
          figures.failures[why] = (figures.failures[why] || 0) + 1;
        }
      }
      agent.destroy();
    });
    const started = Date.now();
    console.log('READY');
    await waitForEnd();
    figures.pollsPerSecond = Math.round(figures.polls / ((Date.now() - started) / 1000));
    await Promise.all(loops);
  },

  // 4,000 event streams, 16 from each address; 1,000 of them never read what they are sent.
  async streams() {
    let readers = 0;
    let stalled = 0;
    const opened = [];
    for (let i = 0; i < 4000; i += 1) {
      const localAddress = `127.0.${3 + Math.floor(i / 16 / 250)}.${1 + (Math.floor(i / 16) % 250)}`;
      if (i % 4 === 3) {
        opened.push(new Promise((done) => {
          const socket = net.connect({ host: '127.0.0.1', port, localAddress }, () => {
            socket.write(`GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer ${token}\r\n\r\n`);
            socket.pause();  // takes nothing from the kernel from now on
            stalled += 1;
            done();
          });
          socket.on('error', () => done());
          sockets.push(socket);
        }));
      } else {
        opened.push(new Promise((done) => {
          const request = http.get({ host: '127.0.0.1', port, path: '/api/events', localAddress, agent: false,
            headers: { Authorization: `Bearer ${token}` } }, (response) => {
            if (response.statusCode === 200) readers += 1;
            response.resume();
            response.on('error', () => {});
            done();
          });
          request.on('error', () => done());
          sockets.push(request);
        }));
      }
    }
    await Promise.all(opened);
    figures.readingStreams = readers;
    figures.stalledStreams = stalled;
    console.log('READY');
    await waitForEnd();
  },

  // Another client starts a tour on dome 2, on the same line, and stops it: each stop of a
  // touring dome first waits for the tour's worker.
  async tour() {
    figures.tourStops = 0;
    figures.failed = 0;
    const entries = [{ preset: 3, first: 60, second: 60, dwell_s: 1 }, { preset: 4, first: 60, second: 60, dwell_s: 1 }];
    console.log('READY');
    while (running) {
      const started = await call('POST', '/api/domes/2/tour', { entries, client: 'patrol' }, '127.0.4.1');
      await sleep(300);
      const stopped = await call('POST', '/api/domes/2/stop', { client: 'patrol' }, '127.0.4.1');
      if (started === 200 && stopped === 200) figures.tourStops += 1;
      else figures.failed += 1;
      await sleep(100);
    }
  },

  // Domes on other lines kept moving, so that each of those lines is busy when it is lost.
  async otherLines() {
    figures.renewals = 0;
    console.log('READY');
    while (running) {
      for (const dome of setup.otherDomes) {
        if ((await call('POST', `/api/domes/${dome}/move`, { direction: 'right', lease_ms: 3000, client: 'other' },
          '127.0.4.2')) === 200) figures.renewals += 1;
      }
      await sleep(500);
    }
  },

  // 8 addresses sending unsigned 12 KB bodies of some 3,000 elements that mention "Stop", each
  // well under its rate limit.
  async soapNoise() {
    const elements = '<a/>'.repeat(3000);
    const body = envelope(`<Stop xmlns="http://www.onvif.org/ver20/ptz/wsdl"><ProfileToken>profile_1</ProfileToken>${elements}</Stop>`, null);
    figures.bodyBytes = Buffer.byteLength(body);
    figures.sent = 0;
    figures.statuses = {};
    const perSecond = setup.noisePerSecond;
    const loops = Array.from({ length: 8 }, async (_, i) => {
      const agent = new http.Agent({ keepAlive: true, maxSockets: 2, localAddress: `127.0.5.${i + 1}` });
      while (running) {
        const answer = await post(port, PTZ_PATH, body, { agent });
        figures.sent += 1;
        figures.statuses[answer.status] = (figures.statuses[answer.status] || 0) + 1;
        await sleep(1000 / perSecond);
      }
      agent.destroy();
    });
    console.log('READY');
    await waitForEnd();
    await Promise.all(loops);
  },

  // 1,200 connections from 70 addresses that send whole headers of a 10,000-byte body and
  // then a byte a second; each closed one is opened again. SIGUSR1 makes room for a moment:
  // 250 of them close and wait half a second before they come back.
  async trickle() {
    figures.opened = 0;
    figures.answered = 0;
    const live = new Map();
    const heldUntil = new Map();
    process.on('SIGUSR1', () => {
      for (const [i, socket] of [...live].slice(0, 250)) {
        heldUntil.set(i, Date.now() + 500);
        socket.destroy();
      }
    });
    const open = (i) => {
      if (!running) return;
      const wait = (heldUntil.get(i) ?? 0) - Date.now();
      if (wait > 0) {
        setTimeout(() => open(i), wait);
        return;
      }
      const socket = net.connect({ host: '127.0.0.1', port, localAddress: `127.0.6.${1 + (i % 70)}` }, () => {
        figures.opened += 1;
        socket.write('POST /api/domes/1/move HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n' +
          'Content-Length: 10000\r\n\r\n{');
        const timer = setInterval(() => socket.write(' '), 1000);
        socket.on('close', () => clearInterval(timer));
      });
      socket.on('data', () => { figures.answered += 1; });
      socket.on('error', () => {});
      socket.on('close', () => {
        live.delete(i);
        setTimeout(() => open(i), 50);
      });
      live.set(i, socket);
      sockets.push(socket);
    };
    for (let i = 0; i < 1200; i += 1) open(i);
    await sleep(2000);
    console.log('READY');
    await waitForEnd();
  },
};

let ended;
const end = new Promise((done) => { ended = done; });
function waitForEnd() { return end; }
process.on('SIGTERM', () => { running = false; ended(); });

await loads[kind]();
await waitForEnd();
for (const socket of sockets) socket.destroy();
console.log(`LOAD ${JSON.stringify(figures)}`);
process.exit(0);
