// Stop latency at the bridge: `vesk serve` pinned to the cores asked, a simulated dome that reads
// its pseudo-terminal at 480 bytes/s (4800 bit/s 8N1), dome 1 moving, and one load of other
// clients at a time (load.mjs, in a process of its own on other cores). Each sample moves dome 1,
// then sends a signed-in stop on a new connection, HTTP and ONVIF in turn, and times it from just
// before the request is sent to the moment the dome prints that it stopped. The floor is what
// the line itself needs: the frame pair of each moving dome ahead of the stop, and the stop's own
// pair, 25 ms each. Not a test: it prints and writes figures, and fails only when it cannot run.
//   node stop_latency.mjs --vesk PATH --cores 2 --cores 2,3 --load-cores 4-7 [--stops 30]
//        [--cases abcdef] [--out results.json] [--doc docs/performance.md]
//   node stop_latency.mjs --from results.json --doc docs/performance.md
import { spawn, execFileSync } from 'node:child_process';
import { writeFileSync, readFileSync, existsSync } from 'node:fs';
import { join, dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import http from 'node:http';
import os from 'node:os';
import { envelope, post, stop, PTZ_PATH } from './soap.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const { values: options } = parseArgs({
  options: {
    vesk: { type: 'string' },
    cores: { type: 'string', multiple: true },
    'load-cores': { type: 'string', default: '4-7' },
    stops: { type: 'string', default: '30' },
    cases: { type: 'string', default: 'abcdef' },
    out: { type: 'string' },
    doc: { type: 'string' },
    build: { type: 'string', default: 'optimised (release preset)' },
    from: { type: 'string' },  // a result written by --out: only the section is written again
  },
});
if (options.vesk) process.env.VESK_BIN = resolve(options.vesk);
const { startDome, startBridge, privateFolder, FRAME_PAIR_MS } = await import('../../tests/serve/web/harness.mjs');

const STOPS = Number(options.stops);
const USER = 'bench';
const PASSWORD = 'bench password 42';
const TOKEN = 'bench-token-0123456789abcdef';
const OTHER_LINES = 4;
const NOISE_PER_SECOND = 10;
const sleep = (ms) => new Promise((wake) => setTimeout(wake, ms));

const CASES = {
  // As fast as they are answered: the rate gate would otherwise answer most of them 429.
  a: { load: 'pollers', moving: 1, title: '50 ONVIF clients polling GetStatus (UsernameToken)',
    limits: 'requests_per_second = 5000\nburst = 5000' },
  b: { load: 'streams', moving: 1, title: '4,000 event streams, 1,000 not reading',
    limits: 'connections = 4096' },
  c: { load: 'tour', moving: 2, title: 'another dome on the line touring, its tour stopped every 0.4 s' },
  d: { load: 'otherLines', moving: 1, title: `${OTHER_LINES} other lines, each lost and torn down during the run` },
  e: { load: 'soapNoise', moving: 1,
    title: `8 addresses sending unsigned 12 KB SOAP bodies that mention "Stop", ${NOISE_PER_SECOND}/s each` },
  // A full bridge serves a stop, not a move: the load makes room for the move before each
  // stop, and the stop goes out once the room is taken again.
  f: { load: 'trickle', moving: 1, title: '1,200 unsigned connections from 70 addresses trickling bodies',
    makeRoom: true },
};

// Whatever this run started goes with it, however it ends.
const started = new Set();
function track(child) {
  started.add(child);
  child.process.on('exit', () => started.delete(child));
  return child;
}
process.on('exit', () => {
  for (const child of started) child.process.kill('SIGKILL');
});
for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => process.exit(1));
process.on('uncaughtException', (error) => { console.error(error); process.exit(1); });
process.on('unhandledRejection', (error) => { console.error(error); process.exit(1); });

function pin(pid, cores) {
  execFileSync('taskset', ['-a', '-p', '-c', cores, String(pid)], { stdio: 'ignore' });
}

function percentile(sorted, p) {
  if (sorted.length === 0) return null;
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

function summary(samples) {
  const times = samples.filter((s) => s.status === 200).map((s) => s.ms).sort((x, y) => x - y);
  return {
    count: samples.length,
    refused: samples.filter((s) => s.status !== 200).length,
    p50: percentile(times, 50), p99: percentile(times, 99), max: times.length ? times[times.length - 1] : null,
  };
}

function startLoad(kind, setup, cores) {
  const child = spawn('bash', ['-c', 'ulimit -n "$(ulimit -Hn)"; exec taskset -c "$0" node "$1" "$2" "$3"',
    cores, join(here, 'load.mjs'), kind, JSON.stringify(setup)], { stdio: ['ignore', 'pipe', 'inherit'] });
  track({ process: child });
  let text = '';
  const ready = new Promise((done, failed) => {
    child.stdout.on('data', (chunk) => {
      text += chunk.toString();
      if (text.includes('READY')) done();
    });
    child.on('exit', (code) => failed(new Error(`load ${kind} exited (${code}) before it was ready`)));
  });
  const finished = new Promise((done) => child.on('exit', () => {
    const line = text.split('\n').find((l) => l.startsWith('LOAD '));
    done(line ? JSON.parse(line.slice(5)) : { error: 'no figures' });
  }));
  return { ready, makeRoom: () => child.kill('SIGUSR1'), finish: () => { child.kill('SIGTERM'); return finished; } };
}

function request(port, method, path, body, localAddress) {
  return new Promise((done) => {
    const text = JSON.stringify(body ?? {});
    const req = http.request({
      host: '127.0.0.1', port, path, method, agent: false, localAddress,
      headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${TOKEN}`,
        'Content-Length': Buffer.byteLength(text) },
    }, (response) => { response.resume(); response.on('end', () => done(response.statusCode)); });
    req.setTimeout(30000, () => req.destroy(new Error('timed out')));
    req.on('error', () => done(0));
    req.end(text);
  });
}

// The move before a stop, sent again while the bridge is full (503) until a place comes free.
async function move(port, client) {
  const giveUp = Date.now() + 60000;
  for (;;) {
    const status = await request(port, 'POST', '/api/domes/1/move', { direction: 'left', lease_ms: 4000, client }, '127.0.9.1');
    if (status === 200) return;
    if (status !== 503 || Date.now() > giveUp) throw new Error(`the move before a stop got ${status}`);
    await sleep(20);
  }
}

async function runCase(name, cores, loadCores) {
  const spec = CASES[name];
  const dome = track(await startDome());
  const others = [];
  if (spec.load === 'otherLines') {
    for (let i = 0; i < OTHER_LINES; i += 1) others.push(track(await startDome()));
  }
  for (const child of [dome, ...others]) pin(child.process.pid, loadCores);
  const folder = privateFolder();
  writeFileSync(join(folder, 'token'), `${TOKEN}\n`, { mode: 0o600 });
  writeFileSync(join(folder, 'users'), `${USER}:${PASSWORD}\n`, { mode: 0o600 });
  const config = [
    `token_file = "${join(folder, 'token')}"`,
    '[limits]', spec.limits || '',
    '[onvif]', `users_file = "${join(folder, 'users')}"`, 'discovery_port = 0',
    '[[line]]', `device = "${dome.path}"`, 'domes = [1, 2]',
    ...others.flatMap((other, i) => ['[[line]]', `device = "${other.path}"`, `domes = [${3 + i}]`]),
    '',
  ].join('\n');
  const bridge = track(await startBridge(dome, { config, folder, linesInConfig: true }));
  pin(bridge.process.pid, cores);
  const port = Number(new URL(bridge.base).port);
  const load = startLoad(spec.load, {
    port, token: TOKEN, user: USER, password: PASSWORD, noisePerSecond: NOISE_PER_SECOND,
    otherDomes: others.map((_, i) => 3 + i),
  }, loadCores);
  await load.ready;
  await sleep(1000);

  const samples = { http: [], onvif: [] };
  const lost = [];
  const kills = new Set(others.map((_, i) => Math.floor(((i + 0.5) * STOPS) / others.length)));
  for (let i = 0; i < STOPS; i += 1) {
    if (kills.has(i)) {
      const other = others.shift();
      other.process.kill('SIGKILL');
      lost.push(other);
    }
    for (const kind of i % 2 ? ['onvif', 'http'] : ['http', 'onvif']) {
      let from = dome.lines.length;
      if (spec.makeRoom) load.makeRoom();
      await move(port, `desk-${kind}-${i}`);
      const moving = await dome.waitForLine(/dome 1 now moving left/, { from, bound: 30000 });
      if (spec.makeRoom) await sleep(1000);  // the load's connections are back, the bridge full
      await sleep(Math.random() * 2 * FRAME_PAIR_MS);  // anywhere in the line's cadence
      from = dome.lines.length;
      const issued = Date.now();
      const status = kind === 'http'
        ? await request(port, 'POST', '/api/domes/1/stop', { client: 'desk' }, '127.0.9.2')
        : (await post(port, PTZ_PATH, envelope(stop('profile_1'), { user: USER, password: PASSWORD }),
          { localAddress: '127.0.9.3' })).status;
      const stopped = await dome.waitForLine(/dome 1 now stopped/, { from: Math.max(from, moving.index + 1), bound: 30000 });
      samples[kind].push({ status, ms: stopped.at - issued });
      await sleep(50);
    }
  }
  const loadFigures = await load.finish();
  await bridge.stop();
  for (const child of [dome, ...others]) await child.stop();
  for (const child of lost) await child.exited;
  return {
    case: name, title: spec.title, cores, movingDomes: spec.moving,
    floorMs: (spec.moving + 1) * FRAME_PAIR_MS,
    http: summary(samples.http), onvif: summary(samples.onvif), load: loadFigures, samples,
  };
}

function markdown(result) {
  const lines = [
    '## Stops at the bridge under load', '',
    `Measured by \`scripts/bench --bridge\` (\`bench/serve/stop_latency.mjs\`) on ${result.when}: ` +
    `\`vesk serve\`, ${result.build}, pinned with \`taskset\` to one core and to two cores, on ${result.machine}, ` +
    `load average ${result.loadAverage} when it began. A simulated dome reads its pseudo-terminal at 480 bytes/s ` +
    '(4800 bit/s 8N1); dome 1 moves and a signed-in client stops it, each time on a new connection: ' +
    `${result.stops} HTTP stops (bearer token) and ${result.stops} ONVIF Stops (UsernameToken) per row, in turn, while the ` +
    'load of the row runs in a process of its own on other cores. A stop is timed from just before it is ' +
    'sent until the dome prints that it stopped (the dome\'s lines are stamped by the measuring process, ' +
    'so figures err late). The floor is the line\'s own: (moving domes + 1) × 25 ms, the frame pair of each ' +
    'moving dome ahead of the stop and the stop\'s. Goal: every p99 within the floor + 10 ms, no stop refused. ' +
    'Pinning keeps the bridge on its cores, not other work off them: on a shared machine a lone sample far ' +
    'above the rest of its row is as likely the bridge waiting for its core as for another client. ' +
    `With ${result.stops} samples, the p99 is the slowest.`, '',
    '| Load | Cores | Floor | HTTP stop p50 / p99 / max | ONVIF Stop p50 / p99 / max | Refused |',
    '|---|---|---|---|---|---|',
  ];
  const ms = (v) => (v === null ? '–' : `${v}`);
  for (const row of result.rows) {
    const goal = row.floorMs + 10;
    const mark = (s) => `${ms(s.p50)} / ${ms(s.p99)}${s.p99 !== null && s.p99 > goal ? ' ⚠' : ''} / ${ms(s.max)}`;
    lines.push(`| (${row.case}) ${row.title} | ${row.cores.includes(',') ? 'two' : 'one'} | ${row.floorMs} ms | ` +
      `${mark(row.http)} ms | ${mark(row.onvif)} ms | ${row.http.refused + row.onvif.refused} of ${row.http.count + row.onvif.count} |`);
  }
  lines.push('',
    'What keeps a stop ahead: dome work runs on a worker per line, and a stop goes ahead of what is ' +
    'queued there; streams woken by an event are written 32 at a time, each slice queued behind ' +
    'whatever else is ready, so a stop\'s request is read between slices rather than after a round ' +
    'of thousands of writes; a SOAP body is parsed where every request passes only when it may be a ' +
    'signed-in Stop (its Digest signs in, or it carries a UsernameToken, in at most 64 elements), and ' +
    'that parse is the one its handler uses; a request without credentials is parsed and refused on ' +
    'the ONVIF front\'s own worker, off every line. ⚠ marks a p99 above the floor + 10 ms.');
  lines.push('', 'What the loads did (per row, in the order above):', '');
  for (const row of result.rows) {
    const { kind, ...figures } = row.load;
    lines.push(`- (${row.case}) ${row.cores.includes(',') ? 'two cores' : 'one core'}: \`${JSON.stringify(figures)}\``);
  }
  lines.push('');
  return lines;
}

// Puts the section in place of the one of the same heading, or before "## Reproduce".
function writeSection(path, section) {
  const lines = existsSync(path) ? readFileSync(path, 'utf8').split('\n') : [];
  const heading = section[0];
  let start = lines.indexOf(heading);
  let end;
  if (start >= 0) {
    end = lines.findIndex((l, i) => i > start && l.startsWith('## '));
    if (end < 0) end = lines.length;
  } else {
    start = lines.indexOf('## Reproduce');
    if (start < 0) start = lines.length;
    end = start;
  }
  lines.splice(start, end - start, ...section);
  writeFileSync(path, lines.join('\n'));
}

if (options.from) {
  writeSection(options.doc, markdown(JSON.parse(readFileSync(options.from, 'utf8'))));
  process.exit(0);
}
const loadAtStart = os.loadavg();
const rows = [];
for (const cores of options.cores || ['2', '2,3']) {
  for (const name of options.cases) {
    const row = await runCase(name, cores, options['load-cores']);
    const { samples, ...shown } = row;
    console.log(JSON.stringify(shown));
    rows.push(row);
  }
}
const result = {
  when: new Date().toISOString().slice(0, 16).replace('T', ' ') + ' UTC',
  build: options.build,
  machine: `${os.cpus()[0].model}, ${os.cpus().length} cores, Linux ${os.release()}`,
  loadAverage: loadAtStart.map((v) => v.toFixed(1)).join(' '),
  stops: STOPS,
  rows,
};
if (options.out) writeFileSync(options.out, `${JSON.stringify(result, null, 2)}\n`);
if (options.doc) writeSection(options.doc, markdown(result));
