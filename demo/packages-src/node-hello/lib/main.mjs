// A packaged Node.js worker: works until the host passes on the drain request.
import readline from 'node:readline';

const name = process.argv[process.argv.indexOf('--name') + 1];
const greeting = process.argv[process.argv.indexOf('--greeting') + 1];
console.log(`${greeting}: ${name} running package ${process.env.WORKER_PACKAGE_ID}@${process.env.WORKER_PACKAGE_VERSION}`);
const timer = setInterval(() => console.log(`${name} still working`), 10000);
readline.createInterface({ input: process.stdin }).on('line', (line) => {
  if (JSON.parse(line).type === 'drain') {
    console.log(`${name} drained, finishing`);
    clearInterval(timer);
    process.exit(0);
  }
});
