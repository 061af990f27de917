// The bridge under a bounded load on loopback: 50 open event streams and a steady 200 requests
// a second from wrk for a few seconds, while two domes move on a line read at 4800 bit/s. A stop
// issued in the middle of it still reaches the dome within the line's bound, and the bridge's
// memory stays flat.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { execFile } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startDome, startBridge, outputDir, FRAME_PAIR_MS, api } from './harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const STREAMS = 50;
const SECONDS = 8;
const MOVING_DOMES = 2;
const SCHEDULING_ALLOWANCE_MS = 250;
const MEMORY_GROWTH_LIMIT_KIB = 4096;

const children = [];
const streams = [];
after(async () => {
  for (const request of streams) request.destroy();
  for (const child of children.reverse()) await child.stop();
});

function rssKib(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(status.match(/VmRSS:\s+(\d+) kB/)[1]);
}

function openStream(base, counts) {
  return new Promise((opened, failed) => {
    const request = http.get(`${base}/api/events`, (response) => {
      if (response.statusCode !== 200) {
        failed(new Error(`event stream answered ${response.statusCode}`));
        return;
      }
      const count = { frames: 0, ended: false };
      counts.push(count);
      response.on('data', (chunk) => {
        count.frames += (chunk.toString().match(/event: frame/g) || []).length;
      });
      response.on('end', () => { count.ended = true; });
      opened();
    });
    request.on('error', failed);
    streams.push(request);
  });
}

function runWrk(base) {
  return new Promise((done, failed) => {
    execFile('wrk', ['-t2', '-c4', `-d${SECONDS}s`, '--timeout', '5s', '-s', join(here, 'load.lua'), base],
      { timeout: (SECONDS + 30) * 1000 }, (error, stdout, stderr) => {
        if (error) { failed(new Error(`${error.message}\n${stderr}`)); return; }
        const line = stdout.split('\n').find((l) => l.startsWith('LOAD '));
        if (!line) { failed(new Error(`no summary from wrk:\n${stdout}`)); return; }
        const figures = {};
        for (const pair of line.slice(5).split(' ')) {
          const [key, value] = pair.split('=');
          figures[key] = Number(value);
        }
        done(figures);
      });
  });
}

test('50 event streams and 200 requests a second: the stop still goes first, memory stays flat', async () => {
  const dome = await startDome();
  children.push(dome);
  const bridge = await startBridge(dome, {
    config: '[limits]\nconnections_per_client = 100\nrequests_per_second = 5000\nburst = 5000\n',
  });
  children.push(bridge);
  const pid = bridge.process.pid;

  const counts = [];
  await Promise.all(Array.from({ length: STREAMS }, () => openStream(bridge.base, counts)));
  for (const direction of ['left', 'right']) {
    const dome1 = direction === 'left' ? '1' : '2';
    assert.equal((await api(bridge, 'POST', `/api/domes/${dome1}/move`, { direction, lease_ms: 5000 })).status, 200);
  }
  await dome.waitForLine(/dome 2 now moving right/);

  const rss = [];
  const sampler = setInterval(() => rss.push({ at: Date.now(), kib: rssKib(pid) }), 250);
  const load = runWrk(bridge.base);
  const renew = setInterval(() => api(bridge, 'POST', '/api/domes/1/move', { direction: 'left', lease_ms: 5000 }), 1000);

  // The stop, half-way through.
  await new Promise((wait) => setTimeout(wait, (SECONDS * 1000) / 2));
  clearInterval(renew);
  const from = dome.lines.length;
  const issued = Date.now();
  const stopAnswer = await api(bridge, 'POST', '/api/domes/1/stop');
  const answered = Date.now();
  const stopped = await dome.waitForLine(/dome 1 now stopped/, { from, bound: 10000 });
  const stopMs = stopped.at - issued;

  const figures = await load;
  clearInterval(sampler);
  await api(bridge, 'POST', '/api/domes/2/stop');

  const warm = rss.filter((s) => s.at - rss[0].at >= 1000);
  const settled = warm.length ? warm[0].kib : rss[0].kib;
  const last = rss[rss.length - 1].kib;
  const peak = Math.max(...rss.map((s) => s.kib));
  const bound = (MOVING_DOMES + 1) * FRAME_PAIR_MS;
  const report = {
    streams: STREAMS,
    streamsOpenAtEnd: counts.filter((c) => !c.ended).length,
    framesPerStreamMin: Math.min(...counts.map((c) => c.frames)),
    wrk: figures,
    requestsPerSecond: figures.requests / figures.seconds,
    stopAnsweredMs: answered - issued,
    stopAtDomeMs: stopMs,
    stopBoundMs: bound,
    domePaced: dome.paced,
    rssKib: { afterOneSecond: settled, end: last, peak, start: rss[0].kib },
  };
  writeFileSync(join(outputDir, 'serve-load.json'), `${JSON.stringify(report, null, 2)}\n`);
  console.log(JSON.stringify(report));

  assert.equal(stopAnswer.status, 200);
  assert.ok(stopMs <= bound + SCHEDULING_ALLOWANCE_MS, `stop took ${stopMs} ms`);
  assert.equal(figures.non2xx, 0, 'refused requests');
  assert.equal(figures.errors, 0, 'failed requests');
  assert.ok(report.requestsPerSecond >= 150, `${report.requestsPerSecond} requests/s`);
  assert.equal(report.streamsOpenAtEnd, STREAMS);
  assert.ok(report.framesPerStreamMin > 0, 'a stream got no frames');
  assert.ok(last - settled <= MEMORY_GROWTH_LIMIT_KIB, `memory grew by ${last - settled} KiB`);
});
