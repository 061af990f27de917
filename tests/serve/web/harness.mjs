// Starting a simulated dome and `vesk serve` for the page and load tests, and watching what the
// dome receives. Times are this process's clock when a dome line arrived: a little late, never
// early, so measured latencies err on the long side.
import { spawn } from 'node:child_process';
import { mkdtempSync, writeFileSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { execFileSync } from 'node:child_process';

const here = dirname(fileURLToPath(import.meta.url));
export const vesk = process.env.VESK_BIN || resolve(here, '../../../build/debug/tools/vesk');
export const outputDir = process.env.VESK_TEST_OUTPUT || resolve(here, '../../../build/test-output/serve');
mkdirSync(outputDir, { recursive: true });

// 12 bytes (a frame pair) at 4800 bit/s 8N1: 10 bits a byte.
export const FRAME_PAIR_MS = (12 * 10 * 1000) / 4800;

export function privateFolder() {
  return mkdtempSync(join(tmpdir(), 'vesk-serve-test-'));
}

// command: the program and its leading arguments; by default the vesk program. A command that
// execs its last argument (`ip netns exec NS PROGRAM`) keeps the process id, so stop() reaches it.
export class Child {
  constructor(args, options = {}, command = [vesk]) {
    this.lines = [];  // { at, text }
    this.waiters = [];
    this.process = spawn(command[0], [...command.slice(1), ...args],
      { stdio: ['ignore', 'pipe', 'pipe'], ...options });
    this.stderr = '';
    let partial = '';
    this.process.stdout.on('data', (chunk) => {
      const at = Date.now();
      partial += chunk.toString();
      const complete = partial.split('\n');
      partial = complete.pop();
      for (const text of complete) this.lines.push({ at, text });
      this.wake();
    });
    this.process.stderr.on('data', (chunk) => { this.stderr += chunk.toString(); });
    this.exited = new Promise((done) => this.process.on('exit', (code) => { this.wake(); done(code); }));
  }

  wake() {
    for (const waiter of [...this.waiters]) waiter();
  }

  // The first line at or after index `from` that matches, waited for at most bound ms.
  waitForLine(pattern, { from = 0, bound = 15000 } = {}) {
    return new Promise((done, fail) => {
      const check = () => {
        for (let i = from; i < this.lines.length; i += 1) {
          if (pattern.test(this.lines[i].text)) {
            this.waiters = this.waiters.filter((w) => w !== check);
            clearTimeout(timer);
            done({ ...this.lines[i], index: i });
            return;
          }
        }
      };
      const timer = setTimeout(() => {
        this.waiters = this.waiters.filter((w) => w !== check);
        fail(new Error(`no line matching ${pattern} within ${bound} ms; got:\n` +
          this.lines.slice(-30).map((l) => l.text).join('\n') + `\n${this.stderr}`));
      }, bound);
      this.waiters.push(check);
      check();
    });
  }

  count(pattern, from = 0) {
    return this.lines.slice(from).filter((l) => pattern.test(l.text)).length;
  }

  async stop() {
    if (this.process.exitCode === null && this.process.signalCode === null) {
      this.process.kill('SIGTERM');
    }
    return this.exited;
  }
}

// A simulated dome on a pseudo-terminal that takes bytes at the line's rate, 480 a second, as
// a real 4800 bit/s 8N1 line delivers them.
export async function startDome() {
  const help = execFileSync(vesk, ['dome', '--help']).toString();
  const args = ['dome', '--pty'];
  if (help.includes('--read-rate')) args.push('--read-rate', '480');
  const dome = new Child(args);
  const { text } = await dome.waitForLine(/listening on \/dev\/\S+/);
  dome.path = text.match(/listening on (\/dev\/\S+)/)[1];
  dome.paced = args.includes('--read-rate');
  return dome;
}

// linesInConfig: the config's [[line]] names the dome's line, instead of the command line.
// within: a command the bridge runs under (`['ip', 'netns', 'exec', NS]`).
export async function startBridge(dome, { config = '', extra = [], folder = privateFolder(),
  listen = '127.0.0.1:0', linesInConfig = false, within = [] } = {}) {
  mkdirSync(join(folder, 'ini'), { recursive: true });
  const line = linesInConfig ? [] : ['--device', dome.path, '--dome', '1', '--dome', '2'];
  const args = ['serve', ...line, '--listen', listen, ...extra];
  if (config) {
    writeFileSync(join(folder, 'serve.toml'), config);
    args.push('--config', join(folder, 'serve.toml'));
  }
  const bridge = new Child(args, { cwd: folder }, [...within, vesk]);
  const { text } = await bridge.waitForLine(/listening on http:\/\/\S+/);
  bridge.base = text.match(/listening on (http:\/\/\S+?)\/?$/)[1];
  await bridge.waitForLine(/token/);
  return bridge;
}

export async function api(bridge, method, path, body, headers = {}) {
  const response = await fetch(bridge.base + path, {
    method,
    headers: { 'Content-Type': 'application/json', ...headers },
    body: method === 'GET' ? undefined : JSON.stringify(body ?? {}),
  });
  return { status: response.status, body: await response.json() };
}
