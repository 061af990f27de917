// A fleet behind one broker: one mosquitto, N `vesk serve` processes (sites) of 8 domes each on
// one simulated line read at 4800 bit/s, grown from the smallest N to the largest. For each N:
//   - a move's latency from the command to the dome, through the broker (the npm `mqtt` client,
//     QoS 1) and, beside it, over HTTP to one bridge;
//   - a stop's latency through the broker while every other dome of every site moves left and
//     right, so that every dome's state streams through the broker;
//   - each bridge's resident memory and processor time, per dome, idle and while streaming.
// Times run from just before the command is sent to when this process reads the simulated
// dome's line saying it moved: a little late, never early.
//   node fleet.mjs --vesk PATH --bridges 10 --bridges 100 [--samples 50] [--stream-seconds 10]
//                  [--out fleet.json]
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { monitorEventLoopDelay } from 'node:perf_hooks';
import { parseArgs } from 'node:util';
import mqtt from 'mqtt';

const { values: options } = parseArgs({
  options: {
    vesk: { type: 'string' },
    mosquitto: { type: 'string', default: '/usr/sbin/mosquitto' },
    bridges: { type: 'string', multiple: true, default: ['10', '100'] },
    samples: { type: 'string', default: '50' },
    'stream-seconds': { type: 'string', default: '10' },
    out: { type: 'string', default: 'fleet.json' },
  },
});
const DOMES = 8;
const BOUND_MS = Number(process.env.FLEET_BOUND_MS || 60000);
const sizes = options.bridges.map(Number).sort((a, b) => a - b);
const samples = Number(options.samples);
const streamSeconds = Number(options['stream-seconds']);
const ticksPerSecond = Number(execFileSync('getconf', ['CLK_TCK']).toString());
const work = mkdtempSync(join(tmpdir(), 'vesk-fleet-'));
const sleep = (ms) => new Promise((wake) => setTimeout(wake, ms));

class Child {
  constructor(program, args, cwd) {
    this.lines = [];
    this.waiters = new Set();
    this.process = spawn(program, args, { stdio: ['ignore', 'pipe', 'inherit'], cwd });
    let partial = '';
    this.process.stdout.on('data', (chunk) => {
      const at = performance.now();
      const complete = (partial + chunk.toString()).split('\n');
      partial = complete.pop();
      for (const text of complete) this.lines.push({ at, text });
      for (const waiter of [...this.waiters]) waiter();
    });
    this.exited = new Promise((done) => this.process.on('exit', done));
  }

  waitForLine(pattern, from = 0) {
    return new Promise((done, fail) => {
      const check = () => {
        for (let i = from; i < this.lines.length; i += 1) {
          if (!pattern.test(this.lines[i].text)) continue;
          this.waiters.delete(check);
          clearTimeout(timer);
          done(this.lines[i]);
          return;
        }
      };
      const timer = setTimeout(() => {
        this.waiters.delete(check);
        fail(new Error(`no line matching ${pattern} within ${BOUND_MS} ms; the last lines:\n` +
          this.lines.slice(-10).map((l) => l.text).join("\n")));
      }, BOUND_MS);
      this.waiters.add(check);
      check();
    });
  }

  // The dome's own lines only grow: forget what no wait will look at again.
  mark() { return this.lines.length; }

  async stop() {
    if (this.process.exitCode === null) this.process.kill('SIGTERM');
    await this.exited;
  }
}

function freePort() {
  return new Promise((done) => {
    const server = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => done(port));
    });
  });
}

async function startBroker() {
  const port = await freePort();
  const conf = join(work, 'mosquitto.conf');
  writeFileSync(conf, `listener ${port} 127.0.0.1\npersistence false\nallow_anonymous true\n` +
    'max_queued_messages 100000\n' + (process.getuid() === 0 ? 'user root\n' : ''));
  const broker = spawn(options.mosquitto, ['-c', conf], { stdio: 'ignore' });
  for (const until = Date.now() + BOUND_MS; Date.now() < until; await sleep(50)) {
    const open = await new Promise((done) => {
      const socket = net.connect(port, '127.0.0.1');
      socket.on('connect', () => { socket.destroy(); done(true); });
      socket.on('error', () => done(false));
    });
    if (open) return { port, process: broker };
  }
  throw new Error('mosquitto did not start');
}

async function startSite(index, brokerPort) {
  const folder = join(work, `site-${index}`);
  mkdirSync(join(folder, 'ini'), { recursive: true });
  const dome = new Child(options.vesk, ['dome', '--pty', '--read-rate', '480'], folder);
  const listening = await dome.waitForLine(/listening on \/dev\/\S+/);
  const device = listening.text.match(/listening on (\/dev\/\S+)/)[1];
  const domes = Array.from({ length: DOMES }, (_, i) => i + 1).join(', ');
  writeFileSync(join(folder, 'serve.toml'), [
    '[mqtt]', `broker = "mqtt://127.0.0.1:${brokerPort}"`, `site = "s${index}"`,
    '[[line]]', `device = "${device}"`, `domes = [${domes}]`, '',
  ].join('\n'));
  const bridge = new Child(options.vesk,
    ['serve', '--listen', '127.0.0.1:0', '--config', join(folder, 'serve.toml')], folder);
  const served = await bridge.waitForLine(/listening on http:\/\/\S+/);
  bridge.base = served.text.match(/listening on (http:\/\/\S+?)\/?$/)[1];
  return { index, dome, bridge };
}

function cpuSeconds(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / ticksPerSecond;  // utime, stime
}

function residentKiB(pid) {
  return Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+)/)[1]);
}

function percentiles(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (p) => sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];
  return { n: sorted.length, p50: at(0.5), p99: at(0.99), max: sorted[sorted.length - 1] };
}

// One move and back to rest; the move's latency is what counts.
async function timedMove(site, dome, direction, send) {
  const from = site.dome.mark();
  const started = performance.now();
  await send({ command: 'move', direction, lease_ms: 5000, client: 'bench' });
  const moved = await site.dome.waitForLine(new RegExp(`\\bdome ${dome} now moving ${direction}`), from);
  const latency = moved.at - started;
  const rest = site.dome.mark();
  await send({ command: 'stop', client: 'bench' });
  await site.dome.waitForLine(new RegExp(`\\bdome ${dome} now stopped`), rest);
  return latency;
}

function viaBroker(client, site, dome) {
  return (command) => client.publishAsync(`vesk/s${site.index}/dome/${dome}/command`,
    JSON.stringify(command), { qos: 1 });
}

function viaHttp(site, dome) {
  return async (command) => {
    const { command: name, ...body } = command;
    const response = await fetch(`${site.bridge.base}/api/domes/${dome}/${name}`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
    });
    if (!response.ok) throw new Error(`HTTP ${response.status}: ${await response.text()}`);
  };
}

// Every dome but the measured one moves left, then right, every half second, each as a new
// move (its state changes each time), until stopped.
function stream(client, sites, measured) {
  let running = true;
  let turn = 0;
  const done = (async () => {
    while (running) {
      const direction = turn % 2 ? 'right' : 'left';
      turn += 1;
      for (const site of sites) {
        for (let dome = 1; dome <= DOMES; dome += 1) {
          if (dome === measured) continue;
          client.publish(`vesk/s${site.index}/dome/${dome}/command`,
            JSON.stringify({ command: 'move', direction, lease_ms: 2000, client: 'stream' }));
        }
      }
      await sleep(500);
    }
  })();
  return async () => { running = false; await done; };
}

async function main() {
  const broker = await startBroker();
  // The operator's commands, the streaming load and the states watched each on a connection
  // of their own, as three programs would be: the measured command never queues behind the load.
  const connect = (clientId) => mqtt.connectAsync(`mqtt://127.0.0.1:${broker.port}`, { clientId });
  const client = await connect('fleet-operator');
  const loader = await connect('fleet-load');
  const watcher = await connect('fleet-states');
  const states = { count: 0 };
  watcher.on('message', () => { states.count += 1; });
  await watcher.subscribeAsync('vesk/+/dome/+/state', { qos: 0 });
  const online = new Set();
  const status = mqtt.connect(`mqtt://127.0.0.1:${broker.port}`, { clientId: 'fleet-watch' });
  status.on('message', (topic, payload) => {
    if (payload.toString() === 'online') online.add(topic.split('/')[1]);
  });
  await status.subscribeAsync('vesk/+/availability', { qos: 1 });

  const sites = [];
  const results = { domesPerBridge: DOMES, samples, streamSeconds, runs: [] };
  try {
    for (const size of sizes) {
      while (sites.length < size) sites.push(await startSite(sites.length, broker.port));
      for (const until = Date.now() + BOUND_MS; online.size < size; await sleep(50)) {
        if (Date.now() > until) throw new Error(`${online.size} of ${size} sites online`);
      }
      const pick = (i) => ({ site: sites[(i * 7) % size], dome: 1 + (i % DOMES) });
      const mqttMs = [];
      const httpMs = [];
      for (let i = 0; i < samples; i += 1) {
        const { site, dome } = pick(i);
        const direction = i % 2 ? 'right' : 'left';
        mqttMs.push(await timedMove(site, dome, direction, viaBroker(client, site, dome)));
        httpMs.push(await timedMove(sites[0], dome, direction, viaHttp(sites[0], dome)));
      }
      const idle = sites.map((s) => ({ cpu: cpuSeconds(s.bridge.process.pid), rss: residentKiB(s.bridge.process.pid) }));
      await sleep(streamSeconds * 1000);
      const idleCpu = sites.map((s, i) => cpuSeconds(s.bridge.process.pid) - idle[i].cpu);

      // The stop, measured on dome 8 of a site while every other dome streams.
      const measured = DOMES;
      const statesBefore = states.count;
      const streamStarted = sites.map((s) => cpuSeconds(s.bridge.process.pid));
      const startedAt = performance.now();
      // How late this process itself ran its callbacks: a floor under every figure it takes.
      const lag = monitorEventLoopDelay({ resolution: 10 });
      lag.enable();
      const endStream = stream(loader, sites, measured);
      const stopMs = [];
      const streamingUntil = performance.now() + streamSeconds * 1000;
      for (let i = 0; i < samples || performance.now() < streamingUntil; i += 1) {
        const site = sites[(i * 3) % size];
        const send = viaBroker(client, site, measured);
        const from = site.dome.mark();
        await send({ command: 'move', direction: 'up', lease_ms: 5000, client: 'bench' });
        await site.dome.waitForLine(new RegExp(`\\bdome ${measured} now moving up`), from);
        const rest = site.dome.mark();
        const started = performance.now();
        await send({ command: 'stop', client: 'bench' });
        const stopped = await site.dome.waitForLine(new RegExp(`\\bdome ${measured} now stopped`), rest);
        stopMs.push(stopped.at - started);
      }
      await endStream();
      lag.disable();
      const streamedFor = (performance.now() - startedAt) / 1000;
      const streamCpu = sites.map((s, i) => cpuSeconds(s.bridge.process.pid) - streamStarted[i]);
      const rss = sites.map((s) => residentKiB(s.bridge.process.pid));
      const sum = (values) => values.reduce((a, b) => a + b, 0);
      const run = {
        bridges: size,
        domes: size * DOMES,
        mqttMoveMs: percentiles(mqttMs),
        httpMoveMs: percentiles(httpMs),
        stopWhileStreamingMs: percentiles(stopMs),
        statesPerSecond: (states.count - statesBefore) / streamedFor,
        benchLagWhileStreamingMs: { p50: lag.percentile(50) / 1e6, p99: lag.percentile(99) / 1e6 },
        rssKiBPerDome: sum(rss) / rss.length / DOMES,
        rssKiBPerBridgeIdle: sum(idle.map((x) => x.rss)) / idle.length,
        cpuPercentPerDomeIdle: (100 * sum(idleCpu)) / streamSeconds / (size * DOMES),
        cpuPercentPerDomeStreaming: (100 * sum(streamCpu)) / streamedFor / (size * DOMES),
      };
      results.runs.push(run);
      console.error(JSON.stringify(run));
      // Let the streamed leases end before the next size.
      await sleep(2500);
    }
  } finally {
    for (const connection of [client, loader, watcher, status]) await connection.endAsync();
    for (const site of sites) await site.bridge.stop();
    for (const site of sites) await site.dome.stop();
    broker.process.kill('SIGTERM');
  }
  writeFileSync(options.out, JSON.stringify(results, null, 2));
  const f = (x) => x.toFixed(1);
  console.log('| bridges | domes | move via broker p50 / p99 ms | move via HTTP p50 / p99 ms | stop while streaming p50 / p99 ms | states/s | this process\'s lag p50 / p99 ms | RSS KiB per dome | CPU % per dome idle / streaming |');
  console.log('|---:|---:|---:|---:|---:|---:|---:|---:|---:|');
  for (const r of results.runs) {
    console.log(`| ${r.bridges} | ${r.domes} | ${f(r.mqttMoveMs.p50)} / ${f(r.mqttMoveMs.p99)} | ` +
      `${f(r.httpMoveMs.p50)} / ${f(r.httpMoveMs.p99)} | ${f(r.stopWhileStreamingMs.p50)} / ` +
      `${f(r.stopWhileStreamingMs.p99)} | ${f(r.statesPerSecond)} | ` +
      `${f(r.benchLagWhileStreamingMs.p50)} / ${f(r.benchLagWhileStreamingMs.p99)} | ${f(r.rssKiBPerDome)} | ` +
      `${r.cpuPercentPerDomeIdle.toFixed(3)} / ${r.cpuPercentPerDomeStreaming.toFixed(3)} |`);
  }
}

main().then(() => process.exit(0), (error) => { console.error(error); process.exit(1); });
