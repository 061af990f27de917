'use strict';
// The bridge's page: a move lasts as long as its button (or arrow key) is held. While held the
// page renews the move's lease; when it stops renewing (released, page closed, network gone)
// the bridge stops the dome when the lease runs out.

const $ = (id) => document.getElementById(id);
const state = { domes: [], dome: null, leaseMs: 1000, held: null, renewTimer: null };
const LOG_LINES = 200;

function say(text) { $('message').textContent = text || ''; }

async function call(method, path, body) {
  const response = await fetch(path, {
    method,
    headers: { 'Content-Type': 'application/json' },
    body: method === 'GET' ? undefined : JSON.stringify(body || {}),
    credentials: 'same-origin',
  });
  const answer = await response.json().catch(() => ({}));
  if (response.status === 401) showSignIn(true);
  if (!response.ok) throw new Error(answer.error || `HTTP ${response.status}`);
  return answer;
}

async function domeCall(method, action, body) {
  if (!state.dome) return null;
  try {
    const dome = await call(method, `/api/domes/${encodeURIComponent(state.dome)}/${action}`, body);
    showDome(dome);
    say('');
    return dome;
  } catch (error) {
    say(error.message);
    return null;
  }
}

function showSignIn(show) {
  $('signin').hidden = !show;
  $('controls').classList.toggle('locked', show);
}

function showDome(dome) {
  const index = state.domes.findIndex((d) => d.key === dome.key);
  if (index >= 0) state.domes[index] = dome;
  if (dome.key !== state.dome) return;
  let text = dome.activity;
  if (dome.direction) text += ` ${dome.direction}`;
  if (dome.lens) text += ` ${dome.lens}`;
  if (dome.preset !== null) text += ` ${dome.preset}`;
  if (dome.keep_alive_ms) text += ` · keep-alive ${Math.round(dome.keep_alive_ms)} ms`;
  $('activity').textContent = `dome ${dome.key}: ${text}`;
  for (const which of ['first', 'second']) {
    const slider = $(`speed-${which}`);
    if (document.activeElement !== slider) {
      slider.value = dome.speeds[which];
      $(`speed-${which}-value`).textContent = dome.speeds[which];
    }
  }
}

// Holding: one command at a time, renewed until released.
function hold(kind, word, button) {
  if (state.held) release();
  state.held = { kind, word, button };
  if (button) button.classList.add('held');
  const send = () => {
    const body = kind === 'move' ? { direction: word } : { action: word };
    body.lease_ms = state.leaseMs;
    domeCall('POST', kind, body);
  };
  send();
  state.renewTimer = setInterval(send, Math.max(100, Math.min(300, state.leaseMs / 3)));
}

function release() {
  if (!state.held) return;
  clearInterval(state.renewTimer);
  if (state.held.button) state.held.button.classList.remove('held');
  state.held = null;
  domeCall('POST', 'stop');
}

function wireHoldButtons() {
  for (const button of document.querySelectorAll('.hold')) {
    const kind = button.dataset.move ? 'move' : 'lens';
    const word = button.dataset.move || button.dataset.lens;
    button.addEventListener('pointerdown', (event) => {
      event.preventDefault();
      try {
        button.setPointerCapture(event.pointerId);  // the release counts even off the button
      } catch (error) {
        // A pointer the browser no longer tracks: the hold still works, without capture.
      }
      hold(kind, word, button);
    });
    for (const end of ['pointerup', 'pointercancel', 'lostpointercapture']) {
      button.addEventListener(end, () => { if (state.held && state.held.button === button) release(); });
    }
    button.addEventListener('keydown', (event) => {
      if ((event.key === ' ' || event.key === 'Enter') && !event.repeat) {
        event.preventDefault();
        hold(kind, word, button);
      }
    });
    button.addEventListener('keyup', (event) => {
      if (event.key === ' ' || event.key === 'Enter') release();
    });
    button.addEventListener('contextmenu', (event) => event.preventDefault());
  }
  const arrows = { ArrowUp: 'up', ArrowDown: 'down', ArrowLeft: 'left', ArrowRight: 'right' };
  document.addEventListener('keydown', (event) => {
    const word = arrows[event.key];
    if (!word || event.repeat || event.target.closest('input, select, textarea')) return;
    event.preventDefault();
    hold('move', word, document.querySelector(`[data-move="${word}"]`));
  });
  document.addEventListener('keyup', (event) => {
    if (arrows[event.key] && state.held && state.held.word === arrows[event.key]) release();
  });
  window.addEventListener('blur', release);
  // Best effort at once; the lease stops the dome anyway if this never arrives.
  window.addEventListener('pagehide', () => {
    if (!state.held || !state.dome) return;
    clearInterval(state.renewTimer);
    fetch(`/api/domes/${encodeURIComponent(state.dome)}/stop`, {
      method: 'POST', keepalive: true, credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json' }, body: '{}',
    });
  });
  $('stop').addEventListener('click', () => { release(); domeCall('POST', 'stop'); });
}

function wireSpeeds() {
  for (const which of ['first', 'second']) {
    const slider = $(`speed-${which}`);
    slider.addEventListener('input', () => { $(`speed-${which}-value`).textContent = slider.value; });
    slider.addEventListener('change', () => domeCall('PUT', 'speeds', {
      first: Number($('speed-first').value), second: Number($('speed-second').value),
    }));
  }
}

function wirePresets() {
  for (let n = 1; n <= 8; n += 1) {
    const button = document.createElement('button');
    button.type = 'button';
    button.textContent = `Preset ${n}`;
    button.addEventListener('click', () => domeCall('POST', 'preset', { preset: n }));
    $('preset-buttons').append(button);
  }
  $('preset-form').addEventListener('submit', (event) => {
    event.preventDefault();
    domeCall('POST', 'preset', { preset: Number($('preset-number').value) });
  });
  $('aux-form').addEventListener('submit', (event) => {
    event.preventDefault();
    domeCall('POST', 'aux', { aux: Number($('aux-number').value) });
  });
  $('reset').addEventListener('click', () => domeCall('POST', 'reset'));
}

function addTourRow(values) {
  const row = document.createElement('tr');
  const fields = [['preset', 0, 255], ['first', 0, 100], ['second', 0, 100], ['dwell_s', 0, 255]];
  for (const [name, min, max] of fields) {
    const cell = document.createElement('td');
    const input = document.createElement('input');
    Object.assign(input, { type: 'number', min, max, value: values[name], required: true });
    input.dataset.field = name;
    input.setAttribute('aria-label', name);
    cell.append(input);
    row.append(cell);
  }
  const remove = document.createElement('button');
  remove.type = 'button';
  remove.textContent = 'Remove';
  remove.addEventListener('click', () => row.remove());
  const cell = document.createElement('td');
  cell.append(remove);
  row.append(cell);
  $('tour').tBodies[0].append(row);
}

function wireTour() {
  addTourRow({ preset: 1, first: 50, second: 50, dwell_s: 5 });
  addTourRow({ preset: 2, first: 50, second: 50, dwell_s: 5 });
  $('tour-add').addEventListener('click', () => addTourRow({ preset: 3, first: 50, second: 50, dwell_s: 5 }));
  $('tour-start').addEventListener('click', () => {
    const entries = [...$('tour').tBodies[0].rows].map((row) => {
      const entry = {};
      for (const input of row.querySelectorAll('input')) entry[input.dataset.field] = Number(input.value);
      return entry;
    });
    domeCall('POST', 'tour', { entries });
  });
  $('tour-stop').addEventListener('click', () => domeCall('DELETE', 'tour'));
}

function logFrame(frame) {
  const item = document.createElement('li');
  item.className = frame.mode;
  const seconds = (frame.time_ms / 1000).toFixed(3).padStart(9);
  item.textContent = `${seconds}  dome ${frame.dome}  ${frame.mode.padEnd(6)}  ${frame.hex}  ${frame.meaning}`;
  const log = $('log');
  log.prepend(item);
  while (log.childElementCount > LOG_LINES) log.lastElementChild.remove();
}

function showLines(lines) {
  const line = lines.find((l) => state.domes.some((d) => d.key === state.dome && d.line === l.line)) || lines[0];
  if (!line) return;
  $('load').value = Math.min(1, line.load);
  let text = `line ${line.line}: ${Math.round(line.load_bytes_per_s)} of ${line.capacity_bytes_per_s} bytes/s`;
  if (line.frames_waiting !== null) text += ` · ${line.frames_waiting} waiting`;
  if (line.repeats_dropped !== null) text += ` · ${line.repeats_dropped} repeats dropped`;
  if (line.failed) text += ' · LINE LOST';
  $('load-text').textContent = text;
}

function listen() {
  const events = new EventSource('/api/events');
  events.addEventListener('frame', (e) => logFrame(JSON.parse(e.data)));
  events.addEventListener('state', (e) => showDome(JSON.parse(e.data)));
  events.addEventListener('line', (e) => showLines(JSON.parse(e.data)));
  events.addEventListener('open', () => say(''));
  events.addEventListener('error', () => say('event stream interrupted; reconnecting…'));
}

async function start() {
  const info = await call('GET', '/api/info');
  state.leaseMs = info.lease_ms.default;
  if (info.token_required && !info.signed_in) {
    showSignIn(true);
    return;
  }
  showSignIn(false);
  const { domes } = await call('GET', '/api/domes');
  state.domes = domes;
  const select = $('dome');
  select.replaceChildren(...domes.map((d) => new Option(`${d.key} (line ${d.line})`, d.key)));
  state.dome = domes.length ? domes[0].key : null;
  select.addEventListener('change', () => {
    release();
    state.dome = select.value;
    const dome = state.domes.find((d) => d.key === state.dome);
    if (dome) showDome(dome);
  });
  if (domes.length) showDome(domes[0]);
  listen();
}

$('signin').addEventListener('submit', async (event) => {
  event.preventDefault();
  try {
    await call('POST', '/api/session', { token: $('token').value });
    $('token').value = '';  // the session cookie stands in for it from now on
    say('');
    await start();
  } catch (error) {
    say(error.message);
  }
});

wireHoldButtons();
wireSpeeds();
wirePresets();
wireTour();
start().catch((error) => say(error.message));
