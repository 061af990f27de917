// The bridge's page in Debian's Chromium: the pad moves a dome while held and stops it on
// release, the token is entered once, the preset field and the tour work, a page that goes
// away while a move is held leaves the dome stopped within the lease, and on a phone the pad
// stays where it is while the status grows and the banner offers to take a held dome over.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { startDome, startBridge, privateFolder, outputDir, FRAME_PAIR_MS, api } from './harness.mjs';

const TOKEN = 'page-test-token-0123456789abcdef';
const LEASE_MS = 1000;
// A loaded two-core machine may be late to wake a thread or to deliver a line of output.
const SCHEDULING_ALLOWANCE_MS = 250;

let dome;
let bridge;
let bridgeFolder;
let context;

before(async () => {
  dome = await startDome();
  const folder = privateFolder();
  bridgeFolder = folder;
  writeFileSync(join(folder, 'token'), `${TOKEN}\n`);
  bridge = await startBridge(dome, { folder, extra: ['--token-file', join(folder, 'token')] });
  context = await chromium.launchPersistentContext(privateFolder(), {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    viewport: { width: 1200, height: 1000 },
    hasTouch: true,
  });
});

after(async () => {
  await context?.close();
  await bridge?.stop();
  await dome?.stop();
});

async function signedInPage() {
  const page = await context.newPage();
  await page.goto(bridge.base + '/');
  return page;
}

test('the page drives a dome: token, pad, preset field, tour, log and gauge', async () => {
  const page = await signedInPage();
  // Asked for the token once; a wrong one is refused. Until then the controls are locked.
  await page.locator('#signin').waitFor({ state: 'visible' });
  assert.equal(await page.$eval('#controls', (main) => main.inert && main.classList.contains('locked')), true);
  await page.fill('#token', 'not-the-token-at-all');
  await page.click('#signin-button');
  await page.locator('#message', { hasText: 'wrong token' }).waitFor();
  await page.fill('#token', TOKEN);
  await page.click('#signin-button');
  await page.locator('#signin').waitFor({ state: 'hidden' });
  await page.locator('#activity', { hasText: 'dome 1: stopped' }).waitFor();
  assert.equal(await page.inputValue('#token'), '');  // the page keeps no copy

  // Hold "left": move frames arrive, one keep-alive after another, until it is released.
  const left = page.getByRole('button', { name: 'left', exact: true });
  await left.hover();
  const heldFrom = dome.lines.length;
  await page.mouse.down();
  await dome.waitForLine(/dome 1 now moving left/, { from: heldFrom });
  const moving = await dome.waitForLine(/rx dome   1  02 01 01 02 00 06  move left/, { from: heldFrom });
  await dome.waitForLine(/rx dome   1  02 01 01 02 00 06  move left/, { from: moving.index + 1 });
  await page.waitForTimeout(1500);  // held longer than a lease: renewals keep it going
  assert.equal(dome.count(/dome 1 now stopped/, heldFrom), 0, 'stopped while still held');
  const released = dome.lines.length;
  await page.mouse.up();
  await dome.waitForLine(/dome 1 now stopped/, { from: released });
  assert.ok(dome.count(/move left/, heldFrom) >= 8, 'keep-alive frames while held');

  // A finger on the pad: held moves, lifted stops.
  const box = await page.getByRole('button', { name: 'down-left', exact: true }).boundingBox();
  const finger = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
  const touch = await context.newCDPSession(page);
  const touchFrom = dome.lines.length;
  await touch.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [finger] });
  await dome.waitForLine(/dome 1 now moving down-left/, { from: touchFrom });
  await page.waitForTimeout(1200);  // longer than a lease
  assert.equal(dome.count(/dome 1 now stopped/, touchFrom), 0, 'stopped while the finger was down');
  await touch.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
  await dome.waitForLine(/dome 1 now stopped/, { from: touchFrom });
  await touch.detach();

  // The keyboard: an arrow key held moves, released stops.
  const keyFrom = dome.lines.length;
  await page.keyboard.down('ArrowUp');
  await dome.waitForLine(/dome 1 now moving up/, { from: keyFrom });
  await page.keyboard.up('ArrowUp');
  await dome.waitForLine(/dome 1 now stopped/, { from: keyFrom });

  // The preset field.
  await page.fill('#preset-number', '200');
  await page.click('#preset-form button[type=submit]');
  await dome.waitForLine(/go to preset 200/);
  await page.fill('#preset-number', '256');  // out of range: the form does not send it
  assert.equal(await page.$eval('#preset-number', (input) => input.validity.valid), false);

  // The tour editor: two stops, started and stopped.
  const rows = page.locator('#tour tbody tr');
  await rows.nth(0).locator('[data-field=preset]').fill('11');
  await rows.nth(0).locator('[data-field=dwell_s]').fill('1');
  await rows.nth(1).locator('[data-field=preset]').fill('12');
  await rows.nth(1).locator('[data-field=dwell_s]').fill('1');
  const tourFrom = dome.lines.length;
  await page.click('#tour-start');
  await dome.waitForLine(/go to preset 11/, { from: tourFrom });
  await dome.waitForLine(/go to preset 12/, { from: tourFrom });
  await page.locator('#activity', { hasText: 'touring' }).waitFor();
  await page.click('#tour-stop');
  await page.locator('#activity:not(:has-text("touring"))').waitFor();
  assert.equal((await api(bridge, 'GET', '/api/domes/1', undefined,
    { Authorization: `Bearer ${TOKEN}` })).body.touring, false);

  // The live log names what the frames mean; the gauge shows the line's load.
  await page.locator('#log li', { hasText: 'move left | speed' }).first().waitFor();
  await page.locator('#log li', { hasText: 'go to preset 12' }).first().waitFor();
  await page.locator('#load-text', { hasText: 'of 480 bytes/s' }).waitFor();

  // Hold "right" for the picture, then release.
  await page.getByRole('button', { name: 'right', exact: true }).hover();
  await page.mouse.down();
  await dome.waitForLine(/dome 1 now moving right/);
  await page.locator('#log li', { hasText: 'move right' }).first().waitFor();
  await page.screenshot({ path: join(outputDir, 'serve-page.png'), fullPage: true });
  const releasedRight = dome.lines.length;
  await page.mouse.up();
  await dome.waitForLine(/dome 1 now stopped/, { from: releasedRight });
  await page.close();
});

test('a page closed while a move is held leaves the dome stopped within the lease', async () => {
  const page = await signedInPage();  // the session cookie from the first test signs it in
  await page.locator('#activity', { hasText: 'dome 1:' }).waitFor();
  await page.selectOption('#dome', '2');
  await page.getByRole('button', { name: 'down', exact: true }).hover();
  const from = dome.lines.length;
  await page.mouse.down();
  await dome.waitForLine(/dome 2 now moving down/, { from });
  await page.waitForTimeout(600);
  const closed = Date.now();
  await page.close();
  const stopped = await dome.waitForLine(/dome 2 now stopped/, { from, bound: 10000 });
  const elapsed = stopped.at - closed;
  console.log(`page closed: stop at the dome after ${elapsed} ms (lease ${LEASE_MS} ms)`);
  assert.ok(elapsed <= LEASE_MS + FRAME_PAIR_MS + SCHEDULING_ALLOWANCE_MS, `${elapsed} ms`);
});

test('a page that loses the network while a move is held leaves the dome stopped within the lease', async () => {
  const page = await signedInPage();
  await page.locator('#activity', { hasText: 'dome 1:' }).waitFor();
  // From the cut on, every request from the page fails, the release's stop too: only the
  // lease stops the dome.
  let cut = 0;
  await page.route('**/api/**', (route) => (cut ? route.abort() : route.continue()));
  await page.getByRole('button', { name: 'up-right', exact: true }).hover();
  const from = dome.lines.length;
  await page.mouse.down();
  await dome.waitForLine(/dome 1 now moving up-right/, { from });
  await page.waitForTimeout(600);
  cut = Date.now();
  await page.mouse.up();
  const stopped = await dome.waitForLine(/dome 1 now stopped/, { from, bound: 10000 });
  const elapsed = stopped.at - cut;
  console.log(`network cut: stop at the dome after ${elapsed} ms (lease ${LEASE_MS} ms)`);
  assert.ok(elapsed <= LEASE_MS + FRAME_PAIR_MS + SCHEDULING_ALLOWANCE_MS, `${elapsed} ms`);
  // The last renewal went out at most 300 ms before the cut.
  assert.ok(elapsed >= LEASE_MS - 300 - SCHEDULING_ALLOWANCE_MS,
    `${elapsed} ms: stopped before the lease could have run out:\n` +
    dome.lines.slice(from).map((l) => `${l.at - cut} ${l.text}`).join('\n'));
  await page.close();
});

test('after a restart the page asks for the token again and its event stream comes back', async () => {
  const page = await signedInPage();
  await page.locator('#activity', { hasText: 'dome 1' }).waitFor();
  await page.locator('#stream', { hasText: 'live' }).waitFor();
  const port = new URL(bridge.base).port;
  await bridge.stop();
  // The page notices the stream has ended and keeps trying, with a growing pause.
  await page.locator('#stream', { hasText: /reconnecting|unreachable/ }).waitFor();
  bridge = await startBridge(dome, {
    folder: bridgeFolder, listen: `127.0.0.1:${port}`,
    extra: ['--token-file', join(bridgeFolder, 'token')],
  });
  // The new bridge does not know the old session: the page asks for the token, locks the pad,
  // and its stream status says why there are no events rather than that the bridge is gone.
  await page.locator('#signin').waitFor({ state: 'visible', timeout: 30000 });
  await page.locator('#stream', { hasText: 'not signed in' }).waitFor();
  assert.equal(await page.$eval('#controls', (main) => main.inert), true);
  await page.fill('#token', TOKEN);
  await page.click('#signin-button');
  await page.locator('#signin').waitFor({ state: 'hidden' });
  await page.locator('#stream', { hasText: 'live' }).waitFor();
  // The stream carries the new bridge's events again, and the pad drives the dome.
  const from = dome.lines.length;
  await page.getByRole('button', { name: 'left', exact: true }).hover();
  await page.mouse.down();
  await dome.waitForLine(/dome 1 now moving left/, { from });
  await page.locator('#log li', { hasText: 'move left' }).first().waitFor();
  await page.locator('#activity', { hasText: 'held by this page' }).waitFor();
  const released = dome.lines.length;
  await page.mouse.up();
  await dome.waitForLine(/dome 1 now stopped/, { from: released });
  await page.close();
});

test('another client\'s stop ends the hold and the page says who stopped it, in sight on a phone', async () => {
  const page = await signedInPage();
  const phone = { width: 390, height: 740 };
  await page.setViewportSize(phone);
  await page.locator('#activity', { hasText: 'dome 1' }).waitFor();
  await page.getByRole('button', { name: 'up', exact: true }).hover();
  const from = dome.lines.length;
  await page.mouse.down();
  await dome.waitForLine(/dome 1 now moving up/, { from });
  const stop = await api(bridge, 'POST', '/api/domes/1/stop', { client: 'technician' },
    { Authorization: `Bearer ${TOKEN}` });
  assert.equal(stop.status, 200);
  await page.locator('#message', { hasText: 'stopped by technician' }).waitFor();
  const box = await page.locator('#message').boundingBox();
  assert.ok(box.y >= 0 && box.y + box.height <= phone.height, `message at ${JSON.stringify(box)}`);
  await page.waitForTimeout(700);  // renewals would have moved it again by now
  assert.equal(dome.count(/dome 1 now moving/, from), 1, 'moved again after the stop');
  await page.mouse.up();
  await page.close();
});

test('on a phone the pad stays put while the status grows, and the banner takes a held dome over', async () => {
  const page = await signedInPage();
  const phone = { width: 390, height: 740 };
  await page.setViewportSize(phone);
  await page.locator('#activity', { hasText: 'dome 1' }).waitFor();
  const left = page.getByRole('button', { name: 'left', exact: true });
  const before = await left.boundingBox();

  // Another client with a long name holds the dome: the status says so at length.
  const desk = 'desk-console-in-the-north-gatehouse-01';
  const auth = { Authorization: `Bearer ${TOKEN}` };
  let from = dome.lines.length;
  const held = await api(bridge, 'POST', '/api/domes/1/move',
    { client: desk, direction: 'up', lease_ms: 5000 }, auth);
  assert.equal(held.status, 200);
  const deskMoving = await dome.waitForLine(/dome 1 now moving up/, { from });
  await page.locator('#activity', { hasText: 'held by desk-console' }).waitFor();
  assert.deepEqual(await left.boundingBox(), before, 'the pad moved when the status grew');

  // A press is refused while the desk holds the dome; the banner offers to take it over.
  await left.hover();
  await page.mouse.down();
  await page.locator('#message', { hasText: `held by ${desk}` }).waitFor();
  await page.mouse.up();
  assert.deepEqual(await left.boundingBox(), before, 'the pad moved when the banner came');
  await page.click('#take-over');
  from = dome.lines.length;
  await left.hover();
  await page.mouse.down();
  const taken = await dome.waitForLine(/dome 1 now moving left/, { from });
  assert.ok(taken.at - deskMoving.at < 5000, 'the desk\'s lease had run out: nothing was taken over');
  await page.locator('#activity', { hasText: 'held by this page' }).waitFor();
  const released = dome.lines.length;
  await page.mouse.up();
  await dome.waitForLine(/dome 1 now stopped/, { from: released });
  await page.close();

  // The page's icon, also where browsers look for it unasked.
  for (const path of ['/icon.svg', '/favicon.ico']) {
    const icon = await fetch(bridge.base + path);
    assert.equal(icon.status, 200, path);
    assert.equal(icon.headers.get('content-type'), 'image/svg+xml', path);
  }
});
