'use strict';
// The bridge's page: a move lasts as long as its button (or arrow key) is held. While held the
// page renews the move's lease; when it stops renewing (released, page closed, network gone)
// the bridge stops the dome when the lease runs out. Another client's stop ends the hold: the
// bridge refuses the renewals (409) and the user presses again.

const $ = (id) => document.getElementById(id);
const state = {
  domes: [], dome: null, leaseMs: 1000, held: null, renewTimer: null,
  events: null, retryMs: 1000, retryTimer: null, signedIn: false, wired: false, takeNext: false,
};
const LOG_LINES = 200;
// Short enough that the status is true within seconds of the bridge coming back.
const RETRY_MOST_MS = 4000;

// This tab's name as a client of the bridge: the holder the state shows for its moves.
const client = (() => {
  let name = sessionStorage.getItem('vesk-client');
  if (!name) {
    const bytes = crypto.getRandomValues(new Uint8Array(3));
    name = 'page-' + [...bytes].map((b) => b.toString(16).padStart(2, '0')).join('');
    sessionStorage.setItem('vesk-client', name);
  }
  return name;
})();

// The banner; with an action, a button that does it.
function say(text, action) {
  const message = $('message');
  message.replaceChildren(text || '');
  if (text && action) {
    const button = document.createElement('button');
    button.type = 'button';
    button.id = 'take-over';
    button.textContent = action.label;
    button.addEventListener('click', action.run);
    message.append(button);
  }
  message.hidden = !text;
}

// Status lines keep one line: the whole text is their title.
function status(id, text) {
  $(id).textContent = text;
  $(id).title = text;
}

class CallError extends Error {
  constructor(message, status) {
    super(message);
    this.status = status;
  }
}

async function call(method, path, body) {
  const response = await fetch(path, {
    method,
    headers: { 'Content-Type': 'application/json' },
    body: method === 'GET' ? undefined : JSON.stringify(body || {}),
    credentials: 'same-origin',
  });
  const answer = await response.json().catch(() => ({}));
  if (response.status === 401 && path !== '/api/session') {
    // The bridge restarted or the session ran out: ask for the token again.
    signedOut();
    throw new CallError('sign in again: the bridge has restarted or the session has expired', 401);
  }
  if (!response.ok) throw new CallError(answer.error || `HTTP ${response.status}`, response.status);
  return answer;
}

async function domeCall(method, action, body) {
  if (!state.dome) return null;
  const dome = await call(method, `/api/domes/${encodeURIComponent(state.dome)}/${action}`,
    { ...(body || {}), client });
  showDome(dome);
  say('');
  return dome;
}

function tryDomeCall(method, action, body) {
  return domeCall(method, action, body).catch((error) => { say(error.message); return null; });
}

function showSignIn(show) {
  $('signin').hidden = !show;
  $('controls').classList.toggle('locked', show);
  $('controls').inert = show;
  $('dome').disabled = show;
  if (show) $('token').focus();
}

function signedOut() {
  if (state.held) dropHold();
  state.signedIn = false;
  stopListening();
  showSignIn(true);
  status('activity', 'signed out');
  status('stream', 'not signed in: no events');
}

function domeLabel(dome) {
  return dome.name ? `${dome.name} (dome ${dome.key})` : `dome ${dome.key}`;
}

function showDome(dome) {
  const index = state.domes.findIndex((d) => d.key === dome.key);
  if (index >= 0) state.domes[index] = dome;
  if (dome.key !== state.dome) return;
  let text = dome.reachable === false ? 'out of reach: its line is down' : dome.activity;
  if (dome.direction) text += ` ${dome.direction}`;
  if (dome.lens) text += ` ${dome.lens}`;
  if (dome.preset !== null) text += ` ${dome.preset}`;
  if (dome.holder) text += ` · held by ${dome.holder.startsWith(`${client}@`) ? 'this page' : dome.holder}`;
  if (dome.keep_alive_ms) text += ` · keep-alive ${Math.round(dome.keep_alive_ms)} ms`;
  status('activity', `${domeLabel(dome)}: ${text}`);
  if (dome.speeds) {
    for (const which of ['first', 'second']) {
      const slider = $(`speed-${which}`);
      if (document.activeElement !== slider) {
        slider.value = dome.speeds[which];
        $(`speed-${which}-value`).textContent = dome.speeds[which];
      }
    }
  }
  showPresets(dome);
}

function showPresets(dome) {
  const names = dome.preset_names || {};
  const numbers = new Set([1, 2, 3, 4, 5, 6, 7, 8, ...Object.keys(names).map(Number)]);
  const key = [...numbers].map((n) => `${n}=${names[n] || ''}`).join('|');
  const row = $('preset-buttons');
  if (row.dataset.key === key) return;
  row.dataset.key = key;
  row.replaceChildren(...[...numbers].sort((a, b) => a - b).map((n) => {
    const button = document.createElement('button');
    button.type = 'button';
    button.textContent = names[n] && names[n] !== `Preset ${n}` ? `${n} · ${names[n]}` : `Preset ${n}`;
    button.addEventListener('click', () => tryDomeCall('POST', 'preset', { preset: n }));
    return button;
  }));
}

// Holding: one command at a time, renewed until released.
function hold(kind, word, button) {
  if (state.held) release();
  const held = { kind, word, button };
  state.held = held;
  if (button) button.classList.add('held');
  const send = () => {
    const body = kind === 'move' ? { direction: word } : { action: word };
    body.lease_ms = state.leaseMs;
    if (state.takeNext) body.take = true;
    domeCall('POST', kind, body).then(() => { if (body.take) state.takeNext = false; }).catch((error) => {
      // Held by another client, or stopped by one: the hold is over; the user presses again.
      if (state.held === held && error.status !== undefined) dropHold();
      if (error.status === 409 && / is held by /.test(error.message)) {
        say(error.message.replace(/; send "take".*$/, '.'), { label: 'Take over', run: takeOver });
      } else {
        say(error.message);
      }
    });
  };
  send();
  state.renewTimer = setInterval(send, Math.max(100, Math.min(300, state.leaseMs / 3)));
}

// The next press takes the dome from the client that holds it.
function takeOver() {
  state.takeNext = true;
  say('Press and hold again: this page takes the dome over.');
}

// Ends the hold on the page without telling the bridge.
function dropHold() {
  clearInterval(state.renewTimer);
  if (state.held && state.held.button) state.held.button.classList.remove('held');
  state.held = null;
}

function release() {
  if (!state.held) return;
  dropHold();
  tryDomeCall('POST', 'stop');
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
    if (!word || event.repeat || !state.signedIn || event.target.closest('input, select, textarea')) return;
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
      headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ client }),
    });
  });
  $('stop').addEventListener('click', () => { dropHold(); tryDomeCall('POST', 'stop'); });
}

function wireSpeeds() {
  for (const which of ['first', 'second']) {
    const slider = $(`speed-${which}`);
    slider.addEventListener('input', () => { $(`speed-${which}-value`).textContent = slider.value; });
    slider.addEventListener('change', () => tryDomeCall('PUT', 'speeds', {
      first: Number($('speed-first').value), second: Number($('speed-second').value),
    }));
  }
}

function wirePresets() {
  $('preset-form').addEventListener('submit', (event) => {
    event.preventDefault();
    tryDomeCall('POST', 'preset', { preset: Number($('preset-number').value) });
  });
  $('aux-form').addEventListener('submit', (event) => {
    event.preventDefault();
    tryDomeCall('POST', 'aux', { aux: Number($('aux-number').value) });
  });
  $('reset').addEventListener('click', () => tryDomeCall('POST', 'reset'));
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
    tryDomeCall('POST', 'tour', { entries });
  });
  $('tour-stop').addEventListener('click', () => tryDomeCall('DELETE', 'tour'));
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
  if (!line.open) {
    $('load').value = 0;
    $('load-text').textContent = `line ${line.line}: DOWN (${line.error || 'not open'}); retrying`;
    return;
  }
  $('load').value = Math.min(1, line.load);
  let text = `line ${line.line}: ${Math.round(line.load_bytes_per_s)} of ${line.capacity_bytes_per_s} bytes/s`;
  if (line.frames_waiting !== null) text += ` · ${line.frames_waiting} waiting`;
  if (line.repeats_dropped !== null) text += ` · ${line.repeats_dropped} repeats dropped`;
  if (line.failed) text += ' · LINE LOST';
  $('load-text').textContent = text;
}

function stopListening() {
  clearTimeout(state.retryTimer);
  state.retryTimer = null;
  if (state.events) state.events.close();
  state.events = null;
}

// The event stream, opened again with a growing pause whenever it ends (a restart, a network
// gap, a 401 that EventSource itself would never retry).
function listen() {
  stopListening();
  const events = new EventSource('/api/events');
  state.events = events;
  events.addEventListener('frame', (e) => logFrame(JSON.parse(e.data)));
  events.addEventListener('state', (e) => showDome(JSON.parse(e.data)));
  events.addEventListener('line', (e) => showLines(JSON.parse(e.data)));
  events.addEventListener('open', () => {
    state.retryMs = 1000;
    status('stream', 'live');
    say('');
  });
  events.addEventListener('error', () => {
    events.close();
    if (state.events !== events) return;
    state.events = null;
    status('stream', `reconnecting in ${Math.round(state.retryMs / 1000)} s…`);
    state.retryTimer = setTimeout(reconnect, state.retryMs);
    state.retryMs = Math.min(RETRY_MOST_MS, state.retryMs * 2);
  });
}

async function reconnect() {
  state.retryTimer = null;
  try {
    await start();  // asks for the token when the bridge no longer knows this page
  } catch (error) {
    status('stream', `bridge unreachable (${error.message}); retrying in ${Math.round(state.retryMs / 1000)} s…`);
    state.retryTimer = setTimeout(reconnect, state.retryMs);
    state.retryMs = Math.min(RETRY_MOST_MS, state.retryMs * 2);
  }
}

async function start() {
  const info = await call('GET', '/api/info');
  state.leaseMs = info.lease_ms.default;
  if (info.token_required && !info.signed_in) {
    signedOut();
    return;
  }
  const { domes } = await call('GET', '/api/domes');
  state.signedIn = true;
  showSignIn(false);
  state.domes = domes;
  const select = $('dome');
  const keep = domes.some((d) => d.key === state.dome) ? state.dome : null;
  select.replaceChildren(...domes.map((d) => new Option(d.name ? `${d.name} (${d.key})` : `${d.key} (line ${d.line})`, d.key)));
  state.dome = keep || (domes.length ? domes[0].key : null);
  select.value = state.dome;
  if (!state.wired) {
    state.wired = true;
    select.addEventListener('change', () => {
      release();
      state.dome = select.value;
      const dome = state.domes.find((d) => d.key === state.dome);
      if (dome) showDome(dome);
    });
  }
  const shown = domes.find((d) => d.key === state.dome);
  if (shown) showDome(shown);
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
showSignIn(false);
start().catch((error) => {
  say(error.message);
  state.retryTimer = setTimeout(reconnect, state.retryMs);
});
