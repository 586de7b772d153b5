// A packaged worker for the Windows suite: prints what it was given, then waits for the drain line.
const readline = require('node:readline');
const pick = Object.fromEntries(
  Object.entries(process.env).filter(([k]) => k.startsWith('WORKER_') || k.startsWith('VELKOR_')));
console.log('ENV ' + JSON.stringify(pick));
console.log('ARGS ' + JSON.stringify(process.argv.slice(2)) + ' CWD ' + process.cwd());
readline.createInterface({ input: process.stdin }).on('line', (line) => {
  if (JSON.parse(line).type === 'drain') { console.log('drained'); process.exit(0); }
});
