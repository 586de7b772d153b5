// Shared helpers of the status panel browser tests: the real development management server,
// real daemons, free ports, polling with deadlines, and a headless Chromium.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { constants as fsConstants } from 'node:fs';
import { access, mkdtemp, readFile, rename, rm, writeFile } from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { servePanel } from './serve-panel.mjs';

export const buildDir = process.env.DROVIK_BUILD_DIR || fileURLToPath(new URL('../../build', import.meta.url));
export const chromiumPath = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
// When set, pages come from this file through serve-panel.mjs instead of the page that the
// daemon embeds, so that page edits can be tested before the daemon is rebuilt.
export const panelFile = process.env.DROVIK_PANEL_FILE || '';
export const devToken = 'dev-token';

// Every process started by these tests, so that none outlives the test run.
const started = new Set();
process.on('exit', () => {
  for (const child of started) {
    try { child.kill('SIGKILL'); } catch { /* already gone */ }
  }
});

// Polls `check` until it returns a truthy value (which is returned) or the deadline passes.
// Errors thrown by `check` count as "not yet"; the last one is reported on timeout.
export async function waitFor(check, { timeout = 10000, interval = 100, what = 'condition' } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const value = await check();
      if (value) return value;
      last = value;
    } catch (err) {
      last = err;
    }
    if (Date.now() >= deadline) {
      const detail = last instanceof Error ? last.message : JSON.stringify(last);
      throw new Error(`timed out after ${timeout} ms waiting for ${what}; last: ${detail}`);
    }
    await new Promise((resolve) => setTimeout(resolve, interval));
  }
}

// Polls an assertion until it holds; on timeout the last assertion error is thrown as it is.
export async function eventually(assertion, { timeout = 12000, interval = 150 } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    try {
      return await assertion();
    } catch (err) {
      if (Date.now() >= deadline) throw err;
    }
    await new Promise((resolve) => setTimeout(resolve, interval));
  }
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export function tempDir(prefix) {
  return mkdtemp(path.join(os.tmpdir(), prefix));
}

export async function writeFileAtomic(file, content) {
  const temp = `${file}.${process.pid}.tmp`;
  await writeFile(temp, content);
  await rename(temp, file);
}

async function executable(name) {
  const file = path.join(buildDir, name);
  // The binaries may be relinked while the tests run; wait for them to come back.
  await waitFor(() => access(file, fsConstants.X_OK).then(() => true), {
    timeout: 60000, interval: 500, what: `${file} to exist`,
  });
  return file;
}

// Starts a process and waits until its standard output matches `ready`.
async function startProcess(name, args, { env = process.env, ready, timeout = 20000 }) {
  const file = await executable(name);
  const child = spawn(file, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  started.add(child);
  const proc = { child, stdout: '', stderr: '', exit: null };
  child.stdout.setEncoding('utf8').on('data', (d) => { proc.stdout += d; });
  child.stderr.setEncoding('utf8').on('data', (d) => { proc.stderr += d; });
  proc.exited = new Promise((resolve) => {
    child.once('exit', (code, signal) => {
      proc.exit = { code, signal };
      started.delete(child);
      resolve(proc.exit);
    });
    child.once('error', (err) => {
      proc.exit = { error: err };
      started.delete(child);
      resolve(proc.exit);
    });
  });
  try {
    proc.match = await waitFor(() => {
      if (proc.exit) throw new Error(`${name} ended early: ${JSON.stringify(proc.exit)}`);
      return proc.stdout.match(ready);
    }, { timeout, interval: 50, what: `${name} to print ${ready}` });
  } catch (err) {
    child.kill('SIGKILL');
    err.message += `\n${name} stdout: ${proc.stdout}\n${name} stderr: ${proc.stderr}`;
    throw err;
  }
  return proc;
}

// Resolves to true when `promise` settles within `ms` milliseconds, else to false.
async function within(promise, ms) {
  let timer;
  const late = new Promise((resolve) => { timer = setTimeout(resolve, ms, 'late'); });
  try {
    return (await Promise.race([promise, late])) !== 'late';
  } finally {
    clearTimeout(timer);
  }
}

// Ends a process: the given signal first, SIGKILL when it has not ended within `grace` ms.
async function endProcess(proc, signal = 'SIGTERM', grace = 10000) {
  if (!proc || proc.exit) return;
  proc.child.kill(signal);
  if (!(await within(proc.exited, grace))) {
    proc.child.kill('SIGKILL');
    await proc.exited;
  }
}

async function jsonRequest(url, { method = 'GET', headers = {}, body } = {}) {
  const res = await fetch(url, { method, headers, body });
  const text = await res.text();
  if (!res.ok) throw new Error(`${method} ${url}: ${res.status} ${text}`);
  return JSON.parse(text);
}

// The development management server with its plans file.
export async function startDevserver(dir, plans = []) {
  const plansFile = path.join(dir, 'plans.json');
  await writeFileAtomic(plansFile, JSON.stringify(plans));
  const proc = await startProcess('drovik-devserver',
    ['-addr', '127.0.0.1:0', '-token', devToken, '-plans', plansFile],
    { ready: /devserver listening on (http:\/\/\S+)/ });
  const url = proc.match[1];
  const admin = (p, options = {}) =>
    jsonRequest(url + p, { ...options, headers: { 'x-admin-token': devToken } });
  const dev = {
    url,
    // Replaced atomically: the server re-reads the file on every heartbeat.
    setPlans: (list) => writeFileAtomic(plansFile, JSON.stringify(list)),
    setMode: (mode) => admin('/dev/mode', { method: 'POST', body: JSON.stringify(mode) }),
    requests: () => admin('/dev/requests'),
    heartbeats: async () =>
      (await dev.requests()).filter((r) => r.method === 'POST' && r.path === '/api/clis').length,
    stop: () => endProcess(proc),
  };
  return dev;
}

function daemonEnv(extra) {
  const env = {};
  for (const [key, value] of Object.entries(process.env)) {
    if (!/^(VELKOR_|WORKER_|DROVIK_|CLI_NAME$)/.test(key)) env[key] = value;
  }
  return { ...env, ...extra };
}

// A daemon on a fixed address and working directory; it can be stopped and started again there.
export class Daemon {
  constructor({ dir, devserver, legacy = false }) {
    this.dir = dir;
    this.devserver = devserver;
    this.legacy = legacy;
    this.proc = null;
    this.proxy = null;
    this.workerPids = new Set();
  }

  async start() {
    if (!this.addr) this.addr = `127.0.0.1:${await freePort()}`;
    const env = daemonEnv({
      VELKOR_MGR_URL: this.devserver.url,
      VELKOR_MGR_TOKEN: devToken,
      ...(this.legacy ? { WORKER_LEGACY_DESCRIPTORS: '1' } : {}),
    });
    this.proc = await startProcess('drovik', ['daemon', '-dir', this.dir, '-addr', this.addr],
      { env, ready: /设备面板 (http:\/\/\S+)/ });
    this.url = this.proc.match[1];
    this.token = (await readFile(path.join(this.dir, '.cli-token'), 'utf8')).trim();
    if (panelFile && !this.proxy) {
      this.proxy = await servePanel({ dir: this.dir, daemon: this.addr, page: panelFile });
    }
    return this;
  }

  // Where a browser opens the panel: the daemon itself, or the page proxy in front of it.
  get panelUrl() {
    return this.proxy ? `${this.proxy.url}/` : `${this.url}/`;
  }

  async api(method, p) {
    try {
      return await jsonRequest(this.url + p, { method, headers: { 'x-cli-token': this.token } });
    } catch (err) {
      if (this.proc?.exit) {
        err.message += `; the daemon has ended (${JSON.stringify(this.proc.exit)}), its last output: `
          + this.proc.stderr.slice(-2000);
      }
      throw err;
    }
  }

  async status() {
    const s = await this.api('GET', '/api/status');
    for (const w of s.workers) if (w.pid) this.workerPids.add(w.pid);
    return s;
  }

  reload() {
    return this.api('POST', '/api/reload');
  }

  // Asks the daemon to stop and waits until the process has ended (its workers drain first).
  async shutdown(timeout = 15000) {
    await this.api('POST', '/api/shutdown');
    if (!(await within(this.proc.exited, timeout))) {
      throw new Error(`daemon did not stop within ${timeout} ms`);
    }
  }

  // Clean-up: stop the daemon, then any worker of this directory that is still alive.
  async stop() {
    await endProcess(this.proc);
    for (const pid of this.workerPids) {
      try {
        const environ = await readFile(`/proc/${pid}/environ`, 'utf8');
        if (environ.includes(this.dir)) process.kill(pid, 'SIGKILL');
      } catch { /* already gone */ }
    }
    if (this.proxy) {
      await this.proxy.close();
      this.proxy = null;
    }
  }
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run',
    ],
  });
}

// Opens the panel in a context of its own. Uncaught page errors are collected in `errors`,
// and every request the page sends in `requests` ("METHOD /path"). With `paused` the page's
// clock stands still from the start: its timers fire only when the test runs the clock on.
export async function openPanel(browser, url, { viewport = { width: 1200, height: 900 }, paused = false, javaScriptEnabled = true } = {}) {
  const context = await browser.newContext({ viewport, locale: 'zh-CN', javaScriptEnabled });
  const page = await context.newPage();
  const errors = [];
  const requests = [];
  page.on('pageerror', (err) => errors.push(err.message));
  page.on('request', (req) => requests.push(`${req.method()} ${new URL(req.url()).pathname}`));
  if (paused) {
    const now = Date.now();
    await page.clock.install({ time: now });
    await page.clock.pauseAt(now + 1000);
  }
  await page.goto(url);
  return { page, context, errors, requests };
}

// Page reading helpers. Sections are found by their level-2 heading, as a reader finds them.
export function section(page, title) {
  const exact = new RegExp(`^${title.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`);
  return page.locator('section').filter({ has: page.locator('h2').filter({ hasText: exact }) });
}

export function bodyRows(page, title) {
  return section(page, title).locator('tbody tr').evaluateAll((rows) =>
    rows.map((row) => [...row.cells].map((cell) => cell.textContent)));
}

export function headerCells(page, title) {
  return section(page, title).locator('thead th').evaluateAll((cells) =>
    cells.map((cell) => ({ text: cell.textContent, scope: cell.getAttribute('scope') })));
}

export function warningsText(page) {
  return page.locator('#warnings').textContent();
}

export function syncText(page) {
  return page.getByRole('status').textContent();
}

// What the warnings paragraph shows for a status: the error, then the warnings, one a line.
export function expectedWarnings(status) {
  return [status.error, ...(status.warnings ?? [])].filter((w) => w).join('\n');
}

// The sync line for a status, with the time formatted by the page's own browser and locale.
export async function expectedSyncLine(page, status) {
  if (status.stopping) return '设备正在排空';
  if (status.lastSync.startsWith('0001')) return '等待云端场景计划';
  const time = await page.evaluate((t) => new Date(t).toLocaleTimeString(), status.lastSync);
  return `上次同步 ${time}`;
}

export async function assertEmptyTable(page, title, text, columns) {
  const cells = section(page, title).locator('tbody tr td');
  assert.deepEqual(await bodyRows(page, title), [[text]]);
  assert.equal(await cells.first().getAttribute('colspan'), String(columns));
}

export async function removeQuietly(p) {
  await rm(p, { recursive: true, force: true });
}
