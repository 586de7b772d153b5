// The package host, run by a real Node.js the way the daemon runs it.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

const host = path.join(path.dirname(fileURLToPath(import.meta.url)), '../../host/package-host.mjs');
const work = mkdtempSync(path.join(tmpdir(), 'package-host-'));
after(() => rmSync(work, { recursive: true, force: true }));

const python = ['python3', 'python'].find((p) => spawnSync(p, ['--version']).status === 0);

// A package directory holding `files` (name -> content); returns its path.
let packages = 0;
function makePackage(files) {
  const dir = path.join(work, `pkg-${++packages}`);
  for (const [name, content] of Object.entries(files)) {
    const file = path.join(dir, ...name.split('/'));
    spawnSync('mkdir', ['-p', path.dirname(file)]);
    writeFileSync(file, content);
    if (name.endsWith('.sh')) chmodSync(file, 0o755);
  }
  return dir;
}

// Runs the host; resolves with its exit code, signal and output. `drainAfter` creates the drain
// file after that many milliseconds.
function runHost({ dir, entry, runtime, mode, args = 'null', drainAfter, extraEnv = {} }) {
  const drainFile = path.join(work, `drain-${packages}-${Math.random()}`);
  const env = {
    ...process.env,
    WORKER_PACKAGE_DIR: dir,
    WORKER_PACKAGE_ENTRY: entry,
    WORKER_PACKAGE_RUNTIME: runtime,
    WORKER_PACKAGE_MODE: mode,
    WORKER_PACKAGE_ARGS: args,
    VELKOR_DRAIN_FILE: drainFile,
    ...(python ? { WORKER_PYTHON: python } : {}),
    ...extraEnv,
  };
  return new Promise((resolve) => {
    const child = spawn(process.execPath, [host, '--name', 'scene-w-1'], { env });
    let output = '';
    child.stdout.on('data', (d) => (output += d));
    child.stderr.on('data', (d) => (output += d));
    const timer = drainAfter === undefined ? null : setTimeout(() => writeFileSync(drainFile, 'drain\n'), drainAfter);
    const kill = setTimeout(() => child.kill('SIGKILL'), 20000);
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      clearTimeout(kill);
      resolve({ code, signal, output });
    });
  });
}

// Entries that print their arguments and working directory, then wait for the drain request.
const nodeEntry = `
const readline = require('node:readline');
console.log('args=' + JSON.stringify(process.argv.slice(2)) + ' cwd=' + process.cwd() + ' pkg=' + process.env.WORKER_PACKAGE_ID);
readline.createInterface({ input: process.stdin }).on('line', (line) => {
  if (JSON.parse(line).type === 'drain') { console.log('drained'); process.exit(0); }
});`;
const pythonEntry = `
import json, os, sys
print("args=" + json.dumps(sys.argv[1:], separators=(",", ":")) + " cwd=" + os.getcwd(), flush=True)
for line in sys.stdin:
    if json.loads(line)["type"] == "drain":
        print("drained", flush=True)
        sys.exit(0)`;
const nativeEntry = `#!/bin/sh
echo "args=$* cwd=$(pwd)"
read line
echo "got $line"
exit 0`;

describe('mode ndjson', () => {
  const cases = [
    { runtime: 'node', entry: 'lib/main.cjs', files: { 'lib/main.cjs': nodeEntry } },
    { runtime: 'native', entry: 'bin/run.sh', files: { 'bin/run.sh': nativeEntry } },
    { runtime: 'python', entry: 'main.py', files: { 'main.py': pythonEntry }, skip: !python && 'no Python here' },
  ];
  for (const c of cases) {
    test(`${c.runtime} entry gets its arguments and the drain request`, { skip: c.skip }, async () => {
      const dir = makePackage(c.files);
      const r = await runHost({ dir, entry: c.entry, runtime: c.runtime, mode: 'ndjson', args: '["a","b c"]', drainAfter: 500 });
      assert.equal(r.code, 0, r.output);
      if (c.runtime === 'native') {
        assert.match(r.output, /args=a b c --name scene-w-1 cwd=/);
        assert.match(r.output, /got \{"type":"drain"\}/);
      } else {
        assert.match(r.output, /args=\["a","b c","--name","scene-w-1"\]/);
        assert.match(r.output, /drained/);
      }
      assert.ok(r.output.includes(`cwd=${dir}`), r.output);
    });
  }

  test('arguments: null and [] both give none', async () => {
    const dir = makePackage({ 'main.cjs': nodeEntry });
    for (const args of ['null', '[]']) {
      const r = await runHost({ dir, entry: 'main.cjs', runtime: 'node', mode: 'ndjson', args, drainAfter: 300 });
      assert.match(r.output, /args=\["--name","scene-w-1"\]/);
    }
  });

  test('the exit status of the entry is the host\'s', async () => {
    const dir = makePackage({ 'exit.cjs': 'process.exit(7)' });
    const r = await runHost({ dir, entry: 'exit.cjs', runtime: 'node', mode: 'ndjson' });
    assert.equal(r.code, 7);
  });

  test('an entry ended by a signal ends the host by the same signal', async () => {
    const dir = makePackage({ 'kill.cjs': "process.kill(process.pid, 'SIGTERM'); setTimeout(() => {}, 5000);" });
    const r = await runHost({ dir, entry: 'kill.cjs', runtime: 'node', mode: 'ndjson' });
    assert.equal(r.signal, 'SIGTERM');
  });

  test('an entry ended by a signal that the host ignores ends the host with 128 + its number', async () => {
    const dir = makePackage({ 'die.sh': '#!/bin/sh\nkill -PIPE $$\nsleep 5\n' });
    const r = await runHost({ dir, entry: 'die.sh', runtime: 'native', mode: 'ndjson' });
    assert.equal(r.code, 141);  // never 0: the worker did not end well
  });

  test('the environment is passed on', async () => {
    const dir = makePackage({ 'main.cjs': nodeEntry });
    const r = await runHost({ dir, entry: 'main.cjs', runtime: 'node', mode: 'ndjson', drainAfter: 300, extraEnv: { WORKER_PACKAGE_ID: 'pkg-9' } });
    assert.match(r.output, /pkg=pkg-9/);
  });
});

describe('mode legacy-node', () => {
  test('the module runs in the host and watches the drain file itself', async () => {
    const dir = makePackage({
      'index.mjs': `
import { existsSync } from 'node:fs';
console.log('legacy args=' + JSON.stringify(process.argv.slice(2)) + ' cwd=' + process.cwd());
const timer = setInterval(() => {
  if (existsSync(process.env.VELKOR_DRAIN_FILE)) { clearInterval(timer); console.log('legacy drained'); }
}, 50);`,
    });
    const r = await runHost({ dir, entry: 'index.mjs', runtime: 'node', mode: 'legacy-node', args: '["x"]', drainAfter: 300 });
    assert.equal(r.code, 0, r.output);
    assert.match(r.output, /legacy args=\["x","--name","scene-w-1"\]/);
    assert.match(r.output, /legacy drained/);
  });
});

describe('refusals', () => {
  const cases = [
    { what: 'unknown mode', mode: 'stream', runtime: 'node', message: /unknown mode/ },
    { what: 'legacy-node with python', mode: 'legacy-node', runtime: 'python', message: /needs runtime node/ },
    { what: 'unknown runtime', mode: 'ndjson', runtime: 'ruby', message: /unknown runtime/ },
  ];
  for (const c of cases) {
    test(c.what, async () => {
      const dir = makePackage({ 'main.cjs': '' });
      const r = await runHost({ dir, entry: 'main.cjs', runtime: c.runtime, mode: c.mode });
      assert.equal(r.code, 2);
      assert.match(r.output, c.message);
    });
  }

  test('bad argument list', async () => {
    const dir = makePackage({ 'main.cjs': '' });
    const r = await runHost({ dir, entry: 'main.cjs', runtime: 'node', mode: 'ndjson', args: '{"a":1}' });
    assert.equal(r.code, 2);
    assert.match(r.output, /JSON array/);
  });

  test('missing entry program', async () => {
    const dir = makePackage({});
    const r = await runHost({ dir, entry: 'bin/none', runtime: 'native', mode: 'ndjson' });
    assert.equal(r.code, 2);
    assert.match(r.output, /cannot start/);
    assert.ok(!existsSync(path.join(dir, 'bin/none')));
  });
});
