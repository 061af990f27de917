// The bridge's MQTT front driven by the npm registry's `mqtt` client, unchanged, as a Home
// Assistant would: it knows nothing of the bridge's topics or payloads, only what the bridge's
// discovery messages tell it (the entities' names, their command topics and payloads, the state
// topic and its template, the availability topic). A broker of the test's own (Debian's
// mosquitto) on a free loopback port, a simulated dome that reads its line at 4800 bit/s.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import net from 'node:net';
import { join } from 'node:path';
import mqtt from 'mqtt';
import { startDome, startBridge, privateFolder } from '../web/harness.mjs';

const mosquitto = process.env.VESK_MOSQUITTO || '/usr/sbin/mosquitto';
const SITE = 'east';
const DEVICE = `Yard (${SITE})`;
const BOUND_MS = 30000;

const cleanups = [];
after(async () => {
  for (const cleanup of cleanups.reverse()) await cleanup();
});

function freePort() {
  return new Promise((done) => {
    const server = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => done(port));
    });
  });
}

async function answers(port) {
  return new Promise((done) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.on('connect', () => { socket.destroy(); done(true); });
    socket.on('error', () => done(false));
  });
}

async function startBroker() {
  const port = await freePort();
  const folder = privateFolder();
  const conf = join(folder, 'mosquitto.conf');
  writeFileSync(conf, `listener ${port} 127.0.0.1\npersistence false\nallow_anonymous true\n` +
    (process.getuid() === 0 ? 'user root\n' : ''));
  const child = spawn(mosquitto, ['-c', conf], { stdio: 'ignore' });
  const exited = new Promise((done) => child.on('exit', done));
  cleanups.push(async () => { child.kill('SIGTERM'); await exited; });
  const until = Date.now() + BOUND_MS;
  while (!(await answers(port))) {
    assert.ok(Date.now() < until, `mosquitto did not open port ${port}`);
    await new Promise((wake) => setTimeout(wake, 50));
  }
  return port;
}

// Every message the client gets, kept, and a bounded wait for one that matches.
class Inbox {
  constructor(client) {
    this.messages = [];
    this.waiters = new Set();
    client.on('message', (topic, payload, packet) => {
      this.messages.push({ topic, text: payload.toString(), retained: packet.retain });
      for (const waiter of [...this.waiters]) waiter();
    });
  }

  waitFor(what, wanted, bound = BOUND_MS) {
    return new Promise((done, fail) => {
      const check = () => {
        const found = this.messages.find(wanted);
        if (!found) return;
        this.waiters.delete(check);
        clearTimeout(timer);
        done(found);
      };
      const timer = setTimeout(() => {
        this.waiters.delete(check);
        fail(new Error(`no ${what} within ${bound} ms; got topics:\n` +
          [...new Set(this.messages.map((m) => m.topic))].join('\n')));
      }, bound);
      this.waiters.add(check);
      check();
    });
  }
}

// The one template form this client understands, as Home Assistant renders it:
// "{{ value_json.a.b }}" picks a field of the JSON state.
function render(template, text) {
  const match = template.match(/^\{\{\s*value_json((?:\.\w+)+)\s*\}\}$/);
  assert.ok(match, `a template this client cannot render: ${template}`);
  return match[1].slice(1).split('.').reduce((value, key) => value?.[key], JSON.parse(text));
}

test('an unchanged MQTT client finds a dome in the discovery messages and drives it', async () => {
  const port = await startBroker();
  const dome = await startDome();
  cleanups.push(() => dome.stop());
  const config = [
    '[mqtt]', `broker = "mqtt://127.0.0.1:${port}"`, `site = "${SITE}"`, 'discovery = true',
    '[[line]]', `device = "${dome.path}"`,
    'domes = [{ address = 1, name = "Yard", presets = { 3 = "Barn" } }, 2]', '',
  ].join('\n');
  const bridge = await startBridge(dome, { config, linesInConfig: true });
  cleanups.push(() => bridge.stop());

  const hub = await mqtt.connectAsync(`mqtt://127.0.0.1:${port}`, { clientId: 'home-hub', reconnectPeriod: 0 });
  cleanups.push(() => hub.endAsync());
  const inbox = new Inbox(hub);
  await hub.subscribeAsync('homeassistant/#', { qos: 1 });

  // homeassistant/<component>/<node>/<object>/config, found by what a user sees: the device's
  // and the entity's names.
  const entity = async (component, name) => {
    const found = await inbox.waitFor(`${component} "${name}" of ${DEVICE}`, (m) => {
      if (m.topic.split('/')[1] !== component || !m.topic.endsWith('/config')) return false;
      const body = JSON.parse(m.text);
      return body.device?.name === DEVICE && body.name === name;
    });
    assert.ok(found.retained, `${found.topic} is retained, for a hub that starts later`);
    const body = JSON.parse(found.text);
    for (const key of ['unique_id', 'availability_topic', 'payload_available']) {
      assert.ok(body[key], `${found.topic} has ${key}`);
    }
    return body;
  };
  const left = await entity('button', 'Left');
  const stop = await entity('button', 'Stop');
  const barn = await entity('button', 'Preset 3 Barn');
  const activity = await entity('sensor', 'Activity');

  await hub.subscribeAsync([left.availability_topic, activity.state_topic], { qos: 1 });
  await inbox.waitFor('availability', (m) => m.topic === left.availability_topic &&
    m.text === left.payload_available);
  const activityIs = (value, from) => inbox.waitFor(`activity ${value}`, (m, i) =>
    i >= from && m.topic === activity.state_topic && render(activity.value_template, m.text) === value);
  const press = (button) => hub.publishAsync(button.command_topic, button.payload_press,
    { qos: button.qos ?? 0, retain: button.retain ?? false });

  // A move button: a short move, which ends by itself when its lease does.
  let from = dome.lines.length;
  let seen = inbox.messages.length;
  await press(left);
  await dome.waitForLine(/dome 1 now moving left/, { from, bound: BOUND_MS });
  await activityIs('moving', seen);
  await dome.waitForLine(/dome 1 now stopped/, { from, bound: BOUND_MS });
  await activityIs('stopped', seen);

  // A preset button, then Stop: the dome gets the stop, and its state says so.
  from = dome.lines.length;
  seen = inbox.messages.length;
  await press(barn);
  await dome.waitForLine(/go to preset 3/, { from, bound: BOUND_MS });
  await activityIs('preset', seen);
  from = dome.lines.length;
  seen = inbox.messages.length;
  await press(stop);
  await dome.waitForLine(/move stop/, { from, bound: BOUND_MS });
  await activityIs('stopped', seen);

  // The bridge goes: its entities become unavailable.
  seen = inbox.messages.length;
  await bridge.stop();
  await inbox.waitFor('unavailability', (m, i) => i >= seen && m.topic === left.availability_topic &&
    m.text === left.payload_not_available);
});
