// The package host: runs one packaged worker for the drovik daemon.
//
// The daemon starts `node package-host.mjs --name WORKER` with the package described in the
// environment:
//   WORKER_PACKAGE_DIR      the unpacked package (the worker's working directory)
//   WORKER_PACKAGE_ENTRY    the entry file, relative to the package, with "/" separators
//   WORKER_PACKAGE_RUNTIME  "node", "python" or "native"
//   WORKER_PACKAGE_MODE     "ndjson" or "legacy-node"
//   WORKER_PACKAGE_ARGS     the entry's arguments as a JSON array, or null
//   WORKER_PYTHON           the interpreter for "python" packages
//   VELKOR_DRAIN_FILE       appears when the daemon wants the worker to finish
//
// Mode "ndjson": the entry runs as a child process (Node.js for "node", WORKER_PYTHON for
// "python", the entry itself for "native") with the package arguments followed by --name and the
// worker name, in the package directory, with the same environment. When the drain file appears,
// the line {"type":"drain"} is written to the child's standard input. The child's output is the
// host's output, and the host exits with the child's exit status.
//
// Mode "legacy-node": the entry module is imported into this process, which then belongs to it;
// the module watches the drain file itself.
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import process from 'node:process';
import { pathToFileURL } from 'node:url';

const DRAIN_POLL_MS = 200;

function fail(message) {
  process.stderr.write(`package-host: ${message}\n`);
  process.exit(2);
}

function required(name) {
  const value = process.env[name];
  if (!value) fail(`${name} is not set`);
  return value;
}

function workerName(argv) {
  const at = argv.indexOf('--name');
  if (at >= 0 && at + 1 < argv.length) return argv[at + 1];
  return process.env.WORKER_NAME ?? '';
}

function packageArgs() {
  const text = process.env.WORKER_PACKAGE_ARGS ?? 'null';
  let args;
  try {
    args = JSON.parse(text);
  } catch (err) {
    fail(`WORKER_PACKAGE_ARGS is not JSON: ${err.message}`);
  }
  if (args === null) return [];
  if (!Array.isArray(args) || args.some((a) => typeof a !== 'string')) {
    fail('WORKER_PACKAGE_ARGS must be a JSON array of strings or null');
  }
  return args;
}

// The program and arguments that run the entry for a runtime.
function command(runtime, entry, args) {
  switch (runtime) {
    case 'node':
      return [process.execPath, [entry, ...args]];
    case 'python':
      return [required('WORKER_PYTHON'), [entry, ...args]];
    case 'native':
      return [entry, args];
    default:
      return fail(`unknown runtime ${JSON.stringify(runtime)}`);
  }
}

function runChild(dir, runtime, entry, args) {
  const [program, programArgs] = command(runtime, entry, args);
  const child = spawn(program, programArgs, {
    cwd: dir,
    env: process.env,
    stdio: ['pipe', 'inherit', 'inherit'],
  });
  child.stdin.on('error', () => {});  // a child that does not read its input may close it

  const drainFile = process.env.VELKOR_DRAIN_FILE;
  let timer;
  if (drainFile) {
    timer = setInterval(() => {
      if (!existsSync(drainFile)) return;
      clearInterval(timer);
      child.stdin.write('{"type":"drain"}\n');
    }, DRAIN_POLL_MS);
  }
  child.on('error', (err) => {
    clearInterval(timer);
    fail(`cannot start ${program}: ${err.message}`);
  });
  child.on('exit', (code, signal) => {
    clearInterval(timer);
    if (signal) endLikeSignal(signal);
    else process.exit(code ?? 1);
  });
}

// Signals that cannot end this process the way they ended the child: Node.js ignores SIGPIPE and
// starts its inspector on SIGUSR1, and the others are ignored by default.
const NOT_RERAISED = new Set(['SIGPIPE', 'SIGUSR1', 'SIGCHLD', 'SIGWINCH', 'SIGURG', 'SIGCONT']);

// Ends the host the way the child ended, so the daemon sees what happened to the worker: by the
// same signal where it can, otherwise with the shell's status for it (128 + the number).
function endLikeSignal(signal) {
  const status = 128 + (os.constants.signals[signal] ?? 0);
  if (!NOT_RERAISED.has(signal)) {
    process.removeAllListeners(signal);
    process.kill(process.pid, signal);
  }
  // Still here: the signal was ignored or handled after all.
  setTimeout(() => process.exit(status), 100);
}

async function runLegacy(dir, entry, args, name) {
  process.chdir(dir);
  process.argv = [process.argv[0], entry, ...args, '--name', name];
  await import(pathToFileURL(entry).href);
}

const dir = required('WORKER_PACKAGE_DIR');
const entry = path.join(dir, ...required('WORKER_PACKAGE_ENTRY').split('/'));
const runtime = required('WORKER_PACKAGE_RUNTIME');
const mode = required('WORKER_PACKAGE_MODE');
const name = workerName(process.argv.slice(2));
const args = [...packageArgs(), '--name', name];

if (mode === 'ndjson') {
  runChild(dir, runtime, entry, args);
} else if (mode === 'legacy-node') {
  if (runtime !== 'node') fail('mode legacy-node needs runtime node');
  await runLegacy(dir, entry, packageArgs(), name);
} else {
  fail(`unknown mode ${JSON.stringify(mode)}`);
}
