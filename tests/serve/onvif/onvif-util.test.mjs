// The bridge from Debian's own ONVIF client, onvif-util (package onvif-tools), and from the
// library under it, libonvif. onvif-util finds a camera only through its multicast probe, sent
// with multicast loopback off, so it never hears a bridge on its own host: here the bridge runs
// in one network namespace and the client in another, joined by a virtual Ethernet pair, as two
// machines on a LAN. onvif-util has no PTZ command: the move, the stop and the preset go
// through libonvif's calls (those onvif-gui's buttons make), from a small C client.
// Needs root (to make the namespaces); skipped with the reason otherwise.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Child, startDome, startBridge, privateFolder, outputDir } from '../web/harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const USER = 'nvr';
const PASSWORD = 'onvif util pass 4';
const DEVICE_NAME = 'Yard domes';
const BRIDGE_ADDRESS = '198.51.100.2';
const CLIENT_ADDRESS = '198.51.100.1';
const STREAMS = { 1: 'rtsp://192.0.2.31:554/gate', 2: 'rtsp://192.0.2.32:554/road' };
const ROAD_PRESET = 7;
const TOOL_BOUND_MS = 60000;

const children = [];
const namespaces = [];
after(async () => {
  for (const child of children.reverse()) await child.stop();
  for (const namespace of namespaces) {
    try { execFileSync('ip', ['netns', 'delete', namespace], { stdio: 'ignore' }); } catch { /* gone */ }
  }
});

function commandExists(name) {
  try {
    execFileSync('sh', ['-c', `command -v ${name}`], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

// Two namespaces, each with its loopback and one end of the pair, a default route through it
// (the multicast probe and the bridge's Hello leave by it).
function makeLan() {
  const tag = `vk${process.pid}`;
  const lan = { bridge: `${tag}-bridge`, client: `${tag}-client` };
  const ip = (...args) => execFileSync('ip', args, { stdio: ['ignore', 'ignore', 'pipe'] });
  const ends = [[lan.bridge, BRIDGE_ADDRESS, `${tag}b`], [lan.client, CLIENT_ADDRESS, `${tag}c`]];
  for (const [namespace] of ends) {
    ip('netns', 'add', namespace);
    namespaces.push(namespace);
  }
  ip('link', 'add', ends[0][2], 'netns', lan.bridge, 'type', 'veth', 'peer', 'name', ends[1][2], 'netns', lan.client);
  for (const [namespace, address, end] of ends) {
    ip('-n', namespace, 'link', 'set', 'lo', 'up');
    ip('-n', namespace, 'address', 'add', `${address}/24`, 'dev', end);
    ip('-n', namespace, 'link', 'set', end, 'up');
    ip('-n', namespace, 'route', 'add', 'default', 'dev', end);
  }
  lan.inClient = ['ip', 'netns', 'exec', lan.client];
  return lan;
}

let world;
async function setUp() {
  if (world) return world;
  if (!commandExists('onvif-util')) {
    world = { skip: 'onvif-util is not installed (Debian package onvif-tools; scripts/test-serve installs it)' };
    return world;
  }
  if (process.getuid?.() !== 0 || !commandExists('ip')) {
    world = { skip: 'making network namespaces needs root and ip (iproute2)' };
    return world;
  }
  let lan;
  try {
    lan = makeLan();
  } catch (error) {
    world = { skip: `cannot make network namespaces here: ${String(error.stderr || error.message).trim()}` };
    return world;
  }
  const dome = await startDome();
  children.push(dome);
  const folder = privateFolder();
  writeFileSync(join(folder, 'onvif-users'), `${USER}:${PASSWORD}\n`, { mode: 0o600 });
  writeFileSync(join(folder, 'token'), 'api-token-for-onvif-util-tests-5678\n', { mode: 0o600 });
  const config = [
    `token_file = "${join(folder, 'token')}"`,
    '[onvif]', `users_file = "${join(folder, 'onvif-users')}"`, `name = "${DEVICE_NAME}"`,
    '[onvif.stream_uri]', `"1" = "${STREAMS[1]}"`, `"2" = "${STREAMS[2]}"`,
    '[[line]]', `device = "${dome.path}"`,
    `domes = [{ address = 1, name = "Gate" }, { address = 2, name = "Road", presets = { ${ROAD_PRESET} = "Kerb" } }]`,
    '',
  ].join('\n');
  // Beyond loopback, as on a LAN: the namespace is the bridge's own, so the port is free.
  const bridge = await startBridge(dome, {
    config, folder, linesInConfig: true, listen: '0.0.0.0:8080', within: ['ip', 'netns', 'exec', lan.bridge],
  });
  children.push(bridge);
  await bridge.waitForLine(/onvif discovery on udp port 3702: multicast on /);
  world = { dome, bridge, lan };
  return world;
}

// A client in the client's namespace, given its input at once; its output when it exits.
function runOnce(lan, program, args, input) {
  return new Promise((done, failed) => {
    const child = spawn(lan.inClient[0], [...lan.inClient.slice(1), program, ...args]);
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (chunk) => { stdout += chunk; });
    child.stderr.on('data', (chunk) => { stderr += chunk; });
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      failed(new Error(`${program} ${args.join(' ')} did not end within ${TOOL_BOUND_MS} ms:\n${stdout}${stderr}`));
    }, TOOL_BOUND_MS);
    child.on('exit', (code) => { clearTimeout(timer); done({ code, stdout, stderr }); });
    // One command a little over a second after the other: the client's calls then carry
    // different Created times, so fewer of them repeat a nonce and Created already used.
    const commands = input.split('\n').filter((line) => line !== '');
    const feed = async () => {
      for (const command of commands) {
        await new Promise((resume) => { setTimeout(resume, COMMAND_GAP_MS); });
        if (child.exitCode !== null || child.stdin.destroyed) return;
        child.stdin.write(`${command}\n`);
      }
      child.stdin.end();
    };
    child.stdin.on('error', () => {});
    feed();
  });
}
const COMMAND_GAP_MS = 1100;

// libonvif waits 0.5 s for answers to its probe, and no longer: on a loaded machine the
// bridge may answer after that. A run that found no camera is run again, a few times.
const NOT_FOUND = /not found|Found 0 cameras|error find:/;
const PROBE_ATTEMPTS = 5;
async function runInClient(lan, program, args, input) {
  let result;
  for (let attempt = 0; attempt < PROBE_ATTEMPTS; attempt += 1) {
    result = await runOnce(lan, program, args, input);
    if (!NOT_FOUND.test(result.stdout)) return result;
  }
  return result;
}

test('onvif-util finds the bridge by its multicast probe', async (t) => {
  const { skip, lan } = await setUp();
  if (skip) { t.skip(skip); return; }
  const { stdout } = await runInClient(lan, 'onvif-util', ['-a'], '');
  assert.match(stdout, new RegExp(`^${BRIDGE_ADDRESS.replaceAll('.', '\\.')} .*\\(${DEVICE_NAME} vesk-serve\\)$`, 'm'),
    stdout);
});

test('onvif-util with a wrong password is refused and lists nothing', async (t) => {
  const { skip, lan, bridge } = await setUp();
  if (skip) { t.skip(skip); return; }
  const from = bridge.lines.length;
  const { code, stdout } = await runInClient(lan, 'onvif-util', ['-u', USER, '-p', `${PASSWORD}x`, BRIDGE_ADDRESS],
    'get profiles\nquit\n');
  assert.notEqual(code, 0, stdout);
  assert.match(stdout, /ter:NotAuthorized/);
  assert.doesNotMatch(stdout, /Token 0|successfully connected/);
  await bridge.waitForLine(new RegExp(`sign-in refused: address ${CLIENT_ADDRESS}, user ${USER}: wrong password`), { from });
});

// onvif-util signs every call of a session with the same nonce and a Created in milliseconds:
// two calls in one millisecond carry the same pair, which the bridge refuses as a replay and
// logs as such. A session refused that way is run again; a refusal for any other reason fails.
const SESSION_ATTEMPTS = 10;
// The bridge logs at most 20 refusals a minute, so the reason is read from the log once.
async function signedInSession({ lan, bridge }, input) {
  const from = bridge.lines.length;
  for (let attempt = 1; ; attempt += 1) {
    const result = await runInClient(lan, 'onvif-util', ['-u', USER, '-p', PASSWORD, BRIDGE_ADDRESS], input);
    if (!/NotAuthorized/.test(result.stdout)) return { ...result, attempt };
    if (attempt === SESSION_ATTEMPTS) {
      const refusals = bridge.lines.slice(from).filter((line) => /sign-in refused/.test(line.text ?? line));
      const onlyReplays = refusals.length > 0 && refusals.every((line) =>
        new RegExp(`user (${USER}: the nonce was used already|-: unknown user)`).test(line.text ?? line));
      return { ...result, attempt, onlyReplays };
    }
  }
}

test('onvif-util signs in and lists each dome as a profile with its stream', async (t) => {
  const world = await setUp();
  if (world.skip) { t.skip(world.skip); return; }
  const { code, stdout, attempt, onlyReplays } =
    await signedInSession(world, 'get profiles\nget rtsp 1\nget rtsp 0\nquit\n');
  if (onlyReplays) {
    // The client's fault, not the bridge's: refusing a repeated nonce and Created is the point.
    t.skip(`onvif-util repeated a nonce and Created in each of ${attempt} sessions, refused as replays`);
    return;
  }
  if (attempt > 1) t.diagnostic(`signed in at attempt ${attempt}: onvif-util reused its nonce within a millisecond`);
  assert.equal(code, 0, stdout);
  assert.match(stdout, /successfully connected to host/);
  assert.match(stdout, new RegExp(`name: +${DEVICE_NAME} vesk-serve`));
  assert.match(stdout, /Token 0: profile_1\s+Token 1: profile_2\s/);
  // Each index gives its own dome's stream: asked in the other order, so a swap shows.
  assert.match(stdout, new RegExp(`Profile set to profile_2\\s+${STREAMS[2]}\\s+Profile set to profile_1\\s+${STREAMS[1]}\\s`),
    stdout);
});

// The C client, built against the installed libonvif; null when its header is missing.
function buildLibonvifClient() {
  const binary = join(outputDir, 'libonvif_ptz');
  try {
    execFileSync('cc', ['-std=c11', '-Wall', '-Wextra', '-Werror', '-o', binary, join(here, 'libonvif_ptz.c'), '-lonvif'],
      { stdio: ['ignore', 'ignore', 'pipe'] });
  } catch (error) {
    const message = String(error.stderr || error.message);
    if (/onvif\.h: No such file/.test(message)) return null;
    throw new Error(`building the libonvif client failed:\n${message}`);
  }
  return binary;
}

test("libonvif's PTZ calls move the dome of the chosen profile, stop it and send it to a preset", async (t) => {
  const { skip, lan, dome } = await setUp();
  if (skip) { t.skip(skip); return; }
  const binary = buildLibonvifClient();
  if (!binary) { t.skip('libonvif-dev is not installed (scripts/test-serve installs it)'); return; }
  const start = dome.lines.length;
  let client;
  let greeting;
  for (let attempt = 0; attempt < PROBE_ATTEMPTS && !client; attempt += 1) {
    // Profile index 1 is the second dome.
    const started = new Child([USER, PASSWORD, BRIDGE_ADDRESS, '1'], { stdio: ['pipe', 'pipe', 'pipe'] },
      [...lan.inClient, binary]);
    children.push(started);
    const { text } = await started.waitForLine(/^(ready|error) /, { bound: TOOL_BOUND_MS });
    greeting = text;
    if (!NOT_FOUND.test(text)) client = started;
  }
  assert.equal(greeting, 'ready profile_2');
  const step = async (line) => {
    const from = client.lines.length;
    client.process.stdin.write(`${line}\n`);
    const { text } = await client.waitForLine(/^(ok|error) /, { from, bound: TOOL_BOUND_MS });
    assert.equal(text, `ok ${line}`);
  };

  // libonvif sends no Timeout: the move lasts until the Stop.
  await step('move -0.6 0.0 0.0');
  const moving = await dome.waitForLine(/dome 2 now moving left/, { from: start });
  await dome.waitForLine(/rx dome +2 .*speed .*\(60%/, { from: start });
  await step('stop');
  const stopped = await dome.waitForLine(/dome 2 now stopped/, { from: moving.index });
  await step(`preset ${ROAD_PRESET}`);
  await dome.waitForLine(new RegExp(`dome 2 now at preset ${ROAD_PRESET}\\b`), { from: stopped.index });
  assert.equal(dome.count(/dome 1 now (moving|at preset)/, start), 0, 'the other dome moved');
  client.process.stdin.end();
  assert.equal(await client.exited, 0);
});
