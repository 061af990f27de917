// The bridge's ONVIF front driven by the npm registry's `onvif` client, unchanged, on loopback
// against a simulated dome that reads its line at 4800 bit/s: what a video system does with a
// PTZ camera (the calls Home Assistant and Frigate make: the configured presets, a move held
// until Stop, the wiper switch), refusals of a wrong password and of replayed requests, a
// directed WS-Discovery probe, and a stop sent as ONVIF Stop while 50 clients poll GetStatus.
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
const UNTIL_STOP_S = 3;
const TRAVEL_S = 2;
const WIPER_ON_AUX = 4;
const WIPER_OFF_AUX = 6;

const sleep = (ms) => new Promise((wake) => setTimeout(wake, ms));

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
    'discovery_port = 0', `move_until_stop_s = ${UNTIL_STOP_S}`,
    '[onvif.stream_uri]', `"1" = "${STREAM_URI}"`,
    '[onvif.aux."1"]', `"tt:Wiper|On" = ${WIPER_ON_AUX}`, `"tt:Wiper|Off" = ${WIPER_OFF_AUX}`,
    '[[line]]', `device = "${dome.path}"`,
    `domes = [{ address = 1, name = "Gate dome", presets = { 1 = "Road", 5 = "Gate" }, preset_travel_s = ${TRAVEL_S} }, 2]`,
    '',
  ].join('\n');
  const bridge = await startBridge(dome, { config, folder, linesInConfig: true });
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

  // Presets: the config's names are what the client lists, as Home Assistant and Frigate read
  // them once at set-up; a listed token goes to that preset, and the dome parked there gets its
  // stop once its travel time has passed.
  const configured = await call(cam, 'getPresets', {});
  assert.deepEqual(Object.keys(configured).sort(), ['Gate', 'Road']);
  assert.equal(String(configured.Gate.$.token), '5');
  let from = dome.lines.length;
  await call(cam, 'gotoPreset', { preset: String(configured.Gate.$.token) });
  const atGate = await dome.waitForLine(/dome 1 now .*preset 5\b/, { from });
  const parked = await dome.waitForLine(/dome 1 now stopped/, { from: atGate.index, bound: 10000 });
  const travelMs = parked.at - atGate.at;
  assert.ok(travelMs >= TRAVEL_S * 1000 - 200 && travelMs <= TRAVEL_S * 1000 + 1000,
    `the stop came ${travelMs} ms after the preset`);
  // The stop is a pair of frames: the move stop, then the speed word.
  const quiet = await dome.waitForLine(/rx dome +1 .*speed 00 00/, { from: parked.index });
  await sleep(1000);
  assert.equal(dome.count(/rx dome +1 /, quiet.index + 1), 0,
    `frames after the stop of a parked dome: ${JSON.stringify(dome.lines.slice(quiet.index))}`);

  // A name without a token takes the lowest free number (the home's is kept free); the page
  // and the HTTP API read the same names.
  const set = await call(cam, 'setPreset', { presetName: 'Porch' });
  const token = String(set[0].setPresetResponse[0].presetToken[0]);
  assert.equal(token, '2');
  assert.equal(String((await call(cam, 'getPresets', {})).Porch.$.token), '2');
  const named = await api(bridge, 'GET', '/api/domes/1', undefined,
    { Authorization: `Bearer ${API_TOKEN}` });
  assert.deepEqual(named.body.preset_names, { 1: 'Road', 2: 'Porch', 5: 'Gate' });
  await call(cam, 'removePreset', { presetToken: '1' });
  assert.deepEqual(Object.keys(await call(cam, 'getPresets', {})).sort(), ['Gate', 'Porch']);
  assert.equal(readFileSync(join(bridge.folder, 'onvif-presets.tsv'), 'utf8'), '1\t1\t\n1\t2\tPorch\n');
  await call(cam, 'removePreset', { presetToken: token });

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

// Frigate sends ContinuousMove when a key goes down and Stop when it comes up, Home Assistant
// Stop after its continuous_duration: neither sends a Timeout.
test('a move without a Timeout lasts until Stop, and ends at the bound without one', async () => {
  const { dome, bridge } = await bridgeWithOnvif();
  const cam = await connect(bridge.port, PASSWORD);
  const configurations = await call(cam, 'getConfigurations');
  assert.equal(Object.values(configurations)[0].defaultPTZTimeout, `PT${UNTIL_STOP_S}S`);

  let from = dome.lines.length;
  await call(cam, 'continuousMove', { x: -0.6, y: 0 });
  const left = await dome.waitForLine(/dome 1 now moving left/, { from });
  await sleep(1500);
  assert.equal(dome.count(/dome 1 now stopped/, left.index), 0, 'stopped while the key was held');
  assert.equal((await call(cam, 'getStatus', {})).moveStatus.panTilt, 'MOVING');
  await call(cam, 'stop', { panTilt: true, zoom: false });
  await dome.waitForLine(/dome 1 now stopped/, { from: left.index });

  from = dome.lines.length;
  await call(cam, 'continuousMove', { x: 0, y: 0.7 });
  const up = await dome.waitForLine(/dome 1 now moving up/, { from });
  const ended = await dome.waitForLine(/dome 1 now stopped/, { from: up.index, bound: 10000 });
  const heldMs = ended.at - up.at;
  assert.ok(heldMs >= UNTIL_STOP_S * 1000 - 200 && heldMs <= UNTIL_STOP_S * 1000 + 1000,
    `the move without Stop lasted ${heldMs} ms`);
});

// Home Assistant's wiper and IR lamp switches send their commands by name.
test('the wiper switch reaches the aux number configured for the dome', async () => {
  const { dome, bridge } = await bridgeWithOnvif();
  const cam = await connect(bridge.port, PASSWORD);
  const nodes = await call(cam, 'getNodes');
  assert.deepEqual([Object.values(nodes)[0].auxiliaryCommands].flat().sort(), ['tt:Wiper|Off', 'tt:Wiper|On']);
  const aux = (data) => new Promise((done, failed) => {
    cam._request({
      service: 'ptz',
      body: cam._envelopeHeader() +
        '<SendAuxiliaryCommand xmlns="http://www.onvif.org/ver20/ptz/wsdl"><ProfileToken>profile_1</ProfileToken>' +
        `<AuxiliaryData>${data}</AuxiliaryData></SendAuxiliaryCommand>` + cam._envelopeFooter(),
    }, (error, result) => (error ? failed(error) : done(result)));
  });
  let from = dome.lines.length;
  await aux('tt:Wiper|On');
  await dome.waitForLine(new RegExp(`rx dome +1 .*auxiliary ${WIPER_ON_AUX}\\b`), { from });
  from = dome.lines.length;
  await aux('tt:Wiper|Off');
  await dome.waitForLine(new RegExp(`rx dome +1 .*auxiliary ${WIPER_OFF_AUX}\\b`), { from });
  await assert.rejects(aux('tt:IRLamp|On'), /AuxiliaryDataNotSupported|not supported|takes/);
  await call(cam, 'stop', {});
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
