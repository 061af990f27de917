// The bridge's ONVIF front driven by the npm registry's `onvif` client, unchanged, on loopback
// against a simulated dome that reads its line at 4800 bit/s: what a video system does with a
// PTZ camera, refusals of a wrong password and of replayed requests, a directed WS-Discovery
// probe, and a stop sent as ONVIF Stop while 50 clients poll GetStatus.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import dgram from 'node:dgram';
import { writeFileSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import onvif from 'onvif';
import { api, startDome, startBridge, privateFolder, outputDir, FRAME_PAIR_MS } from '../web/harness.mjs';

const USER = 'operator';
const PASSWORD = 'correct horse 7';
const API_TOKEN = 'api-token-for-the-onvif-tests-0123';
const HOME_PRESET = 9;
const STREAM_URI = 'rtsp://192.0.2.10:554/ch1';
const POLLERS = 50;
const POLL_SECONDS = 4;
const SCHEDULING_ALLOWANCE_MS = 250;

const children = [];
after(async () => {
  for (const child of children.reverse()) await child.stop();
});

let shared;
async function bridgeWithOnvif() {
  if (shared) return shared;
  const dome = await startDome();
  children.push(dome);
  const folder = privateFolder();
  writeFileSync(join(folder, 'onvif-users'), `${USER}:${PASSWORD}\n`, { mode: 0o600 });
  // Both fronts locked: the API's token goes with the ONVIF users.
  writeFileSync(join(folder, 'token'), `${API_TOKEN}\n`, { mode: 0o600 });
  const config = [
    `token_file = "${join(folder, 'token')}"`,
    '[limits]', 'connections_per_client = 200', 'requests_per_second = 5000', 'burst = 5000',
    '[onvif]', `users_file = "${join(folder, 'onvif-users')}"`, `home_preset = ${HOME_PRESET}`,
    'discovery_port = 0', '[onvif.stream_uri]', `"1" = "${STREAM_URI}"`, '',
  ].join('\n');
  const bridge = await startBridge(dome, { config, folder });
  children.push(bridge);
  const discovery = await bridge.waitForLine(/onvif discovery on udp port \d+/);
  bridge.discoveryPort = Number(discovery.text.match(/port (\d+)/)[1]);
  bridge.port = Number(new URL(bridge.base).port);
  bridge.folder = folder;
  shared = { dome, bridge };
  return shared;
}

// The client's callbacks as promises: a step that fails throws.
function call(cam, method, ...args) {
  return new Promise((done, failed) => {
    cam[method](...args, (error, result) => (error ? failed(error) : done(result)));
  });
}

async function connect(port, password, extra = {}) {
  const cam = new onvif.Cam({
    hostname: '127.0.0.1', port, username: USER, password, timeout: 10000, autoconnect: false, ...extra,
  });
  await call(cam, 'connect');
  return cam;
}

test('an unchanged ONVIF client drives a dome with a digest password', async () => {
  const { dome, bridge } = await bridgeWithOnvif();
  const cam = await connect(bridge.port, PASSWORD, { useWSSecurity: false });

  const profiles = await call(cam, 'getProfiles');
  assert.equal(profiles.length, 2);
  const profileToken = cam.activeSource.profileToken;
  assert.equal(profileToken, 'profile_1');
  assert.equal(cam.activeSource.encoding, 'H264');
  const nodes = await call(cam, 'getNodes');
  assert.equal(Object.keys(nodes).length, 1);
  const configurations = await call(cam, 'getConfigurations');
  assert.equal(Object.keys(configurations).length, 2);
  const options = await call(cam, 'getConfigurationOptions', 'ptz_1');
  assert.deepEqual(options.ptzTimeout, { min: ['PT0.2S'], max: ['PT5S'] });
  const velocity = options.ptzspaces.find((s) => s.name === 'continuousPanTiltVelocitySpace');
  assert.deepEqual([velocity.x.min, velocity.x.max, velocity.y.min], [-1, 1, -1]);

  // Presets: a name without a token takes the lowest free number; the home's is kept free.
  const set = await call(cam, 'setPreset', { presetName: 'Gate' });
  const token = String(set[0].setPresetResponse[0].presetToken[0]);
  assert.equal(token, '1');
  const listed = await call(cam, 'getPresets', {});
  assert.equal(String(listed.Gate.$.token), '1');
  let from = dome.lines.length;
  await call(cam, 'gotoPreset', { preset: token });
  await dome.waitForLine(/dome 1 now .*preset 1\b/, { from });
  await call(cam, 'removePreset', { presetToken: token });
  assert.deepEqual(await call(cam, 'getPresets', {}), {});
  assert.match(readFileSync(join(bridge.folder, 'onvif-presets.tsv'), 'utf8'), /^$/);

  // A move with a 1.5 s timeout is seen at the dome, and its stop about 1.5 s later.
  from = dome.lines.length;
  await call(cam, 'continuousMove', { x: 0.5, y: 0, zoom: 0, timeout: 1500 });
  const moving = await dome.waitForLine(/dome 1 now moving right/, { from });
  const status = await call(cam, 'getStatus', {});
  assert.equal(status.moveStatus.panTilt, 'MOVING');
  const stopped = await dome.waitForLine(/dome 1 now stopped/, { from: moving.index, bound: 5000 });
  const leaseMs = stopped.at - moving.at;
  assert.ok(leaseMs >= 1300 && leaseMs <= 2200, `the move lasted ${leaseMs} ms`);
  assert.equal((await call(cam, 'getStatus', {})).moveStatus.panTilt, 'IDLE');

  // Stop, by hand this time.
  from = dome.lines.length;
  await call(cam, 'continuousMove', { x: 0, y: -0.8, timeout: 5000 });
  const down = await dome.waitForLine(/dome 1 now moving down/, { from });
  await call(cam, 'stop', {});
  await dome.waitForLine(/dome 1 now stopped/, { from: down.index });

  // One holder for both fronts: an HTTP client waits while the ONVIF client moves the dome, and
  // its stop holds against the ONVIF client's renewal, which gets a fault.
  from = dome.lines.length;
  await call(cam, 'continuousMove', { x: 0.3, y: 0, timeout: 5000 });
  const right = await dome.waitForLine(/dome 1 now moving right/, { from });
  const signedIn = { Authorization: `Bearer ${API_TOKEN}` };
  const refused = await api(bridge, 'POST', '/api/domes/1/move', { client: 'desk', direction: 'left' }, signedIn);
  assert.equal(refused.status, 409);
  // Other clients see a label, not the ONVIF account.
  assert.match(refused.body.error, /held by onvif-[0-9a-f]+ /);
  assert.doesNotMatch(refused.body.error, new RegExp(USER));
  assert.equal((await api(bridge, 'POST', '/api/domes/1/stop', { client: 'desk' }, signedIn)).status, 200);
  await dome.waitForLine(/dome 1 now stopped/, { from: right.index });
  await assert.rejects(call(cam, 'continuousMove', { x: 0.3, y: 0, timeout: 5000 }), /stopped by desk@/);
  assert.equal(dome.count(/dome 1 now moving/, right.index), 1, 'moved again after the stop');

  from = dome.lines.length;
  await call(cam, 'gotoHomePosition', {});
  await dome.waitForLine(new RegExp(`dome 1 now .*preset ${HOME_PRESET}\\b`), { from });

  const stream = await call(cam, 'getStreamUri', { protocol: 'RTSP' });
  assert.equal(stream.uri, STREAM_URI);
});

test('a wrong password and replayed requests are refused', async () => {
  const { bridge } = await bridgeWithOnvif();
  await assert.rejects(connect(bridge.port, 'wrong password', { useWSSecurity: false }));
  await assert.rejects(connect(bridge.port, 'wrong password'));

  // A UsernameToken request, sent again as it was.
  const cam = await connect(bridge.port, PASSWORD);
  let captured;
  cam.on('rawRequest', (body) => { if (body.includes('GetStatus')) captured = body; });
  await call(cam, 'getStatus', {});
  const url = `http://127.0.0.1:${bridge.port}/onvif/ptz_service`;
  const headers = { 'Content-Type': 'application/soap+xml; charset=utf-8' };
  const replay = await fetch(url, { method: 'POST', headers, body: captured });
  assert.equal(replay.status, 400);
  assert.match(await replay.text(), /ter:NotAuthorized/);

  // An HTTP Digest Authorization sent again with the same nonce count.
  const body = captured.replace(/<Security[\s\S]*<\/Security>/, '');
  const challenge = await fetch(url, { method: 'POST', headers, body });
  assert.equal(challenge.status, 401);
  const offer = challenge.headers.get('www-authenticate');
  const nonce = offer.match(/nonce="([^"]+)"/)[1];
  const md5 = (text) => createHash('md5').update(text).digest('hex');
  const cnonce = randomBytes(8).toString('hex');
  const path = '/onvif/ptz_service';
  const response = md5([md5(`${USER}:vesk:${PASSWORD}`), nonce, '00000001', cnonce, 'auth', md5(`POST:${path}`)].join(':'));
  const authorization = `Digest username="${USER}", realm="vesk", nonce="${nonce}", uri="${path}", ` +
    `algorithm=MD5, qop=auth, nc=00000001, cnonce="${cnonce}", response="${response}"`;
  const first = await fetch(url, { method: 'POST', headers: { ...headers, Authorization: authorization }, body });
  assert.equal(first.status, 200);
  const again = await fetch(url, { method: 'POST', headers: { ...headers, Authorization: authorization }, body });
  assert.equal(again.status, 401);
});

test('a directed WS-Discovery probe finds the device', async () => {
  const { bridge } = await bridgeWithOnvif();
  const messageId = `urn:uuid:${randomBytes(16).toString('hex').replace(/(.{8})(.{4})(.{4})(.{4})(.{12})/, '$1-$2-$3-$4-$5')}`;
  const probe = '<Envelope xmlns="http://www.w3.org/2003/05/soap-envelope" xmlns:dn="http://www.onvif.org/ver10/network/wsdl">' +
    '<Header><wsa:MessageID xmlns:wsa="http://schemas.xmlsoap.org/ws/2004/08/addressing">' + messageId + '</wsa:MessageID>' +
    '<wsa:To xmlns:wsa="http://schemas.xmlsoap.org/ws/2004/08/addressing">urn:schemas-xmlsoap-org:ws:2005:04:discovery</wsa:To>' +
    '<wsa:Action xmlns:wsa="http://schemas.xmlsoap.org/ws/2004/08/addressing">http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</wsa:Action>' +
    '</Header><Body><Probe xmlns="http://schemas.xmlsoap.org/ws/2005/04/discovery">' +
    '<Types>dn:NetworkVideoTransmitter</Types><Scopes /></Probe></Body></Envelope>';
  const socket = dgram.createSocket('udp4');
  const answer = new Promise((done, failed) => {
    const timer = setTimeout(() => failed(new Error('no ProbeMatches within 5 s')), 5000);
    socket.on('message', (message) => { clearTimeout(timer); done(message.toString()); });
  });
  socket.send(probe, bridge.discoveryPort, '127.0.0.1');
  const text = await answer;
  socket.close();
  assert.match(text, new RegExp(`<wsa:RelatesTo>${messageId}</wsa:RelatesTo>`));
  assert.equal((text.match(/<wsdd:ProbeMatch>/g) || []).length, 1);
  assert.match(text, /<wsdd:Types>dn:NetworkVideoTransmitter/);
  assert.match(text, /onvif:\/\/www\.onvif\.org\/type\/ptz/);
  const xaddr = new URL(text.match(/<wsdd:XAddrs>([^<]+)<\/wsdd:XAddrs>/)[1].split(' ')[0]);
  assert.equal(Number(xaddr.port), bridge.port);
  const cam = await connect(Number(xaddr.port), PASSWORD, { hostname: xaddr.hostname });
  assert.equal(cam.activeSource.profileToken, 'profile_1');
});

test('ONVIF Stop reaches the dome within the line bound while 50 clients poll GetStatus', async () => {
  const { dome, bridge } = await bridgeWithOnvif();
  const pollers = await Promise.all(Array.from({ length: POLLERS }, () => connect(bridge.port, PASSWORD)));
  const cam = await connect(bridge.port, PASSWORD);
  let polls = 0;
  let failures = 0;
  let polling = true;
  const loops = pollers.map(async (poller) => {
    while (polling) {
      try {
        await call(poller, 'getStatus', {});
        polls += 1;
      } catch {
        failures += 1;
      }
    }
  });
  let from = dome.lines.length;
  await call(cam, 'continuousMove', { x: -1, y: 0, timeout: 5000 });
  await dome.waitForLine(/dome 1 now moving left/, { from });
  const started = Date.now();
  await new Promise((wait) => setTimeout(wait, (POLL_SECONDS * 1000) / 2));
  from = dome.lines.length;
  const issued = Date.now();
  await call(cam, 'stop', {});
  const answered = Date.now();
  const stopped = await dome.waitForLine(/dome 1 now stopped/, { from, bound: 10000 });
  await new Promise((wait) => setTimeout(wait, (POLL_SECONDS * 1000) / 2));
  polling = false;
  await Promise.all(loops);
  const seconds = (Date.now() - started) / 1000;
  const bound = 2 * FRAME_PAIR_MS;
  const report = {
    pollers: POLLERS,
    getStatusPerSecond: Math.round(polls / seconds),
    failedPolls: failures,
    stopAnsweredMs: answered - issued,
    stopAtDomeMs: stopped.at - issued,
    stopBoundMs: bound,
    domePaced: dome.paced,
  };
  writeFileSync(join(outputDir, 'onvif-load.json'), `${JSON.stringify(report, null, 2)}\n`);
  console.log(JSON.stringify(report));
  assert.equal(failures, 0);
  assert.ok(report.stopAtDomeMs <= bound + SCHEDULING_ALLOWANCE_MS, `stop took ${report.stopAtDomeMs} ms`);
});
