#!/usr/bin/env node
// Serves a working copy of the status panel page in front of a running daemon, so that page
// edits can be tried without rebuilding the daemon (which embeds the page at build time).
//
//   node tests/browser/serve-panel.mjs -dir <daemon dir> -daemon 127.0.0.1:8799 \
//        [-page src/api/panel.html] [-addr 127.0.0.1:0]
//
// GET / answers the page file (re-read on every request) with its token placeholder replaced by
// the token from <daemon dir>/.cli-token, written the way the daemon writes it. Everything under
// /api/ is passed on to the daemon unchanged. When the daemon cannot be reached, the browser's
// connection is dropped, so the page sees the same network error as with a stopped daemon.

import { readFile } from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const defaultPageFile = path.resolve(here, '../../src/api/panel.html');
const placeholder = '__TOKEN__';

// The token as a JSON string literal, quotes included, with the characters that matter inside
// an HTML script element written as Unicode escapes.
export function tokenLiteral(token) {
  return JSON.stringify(token)
    .replace(/</g, '\\u003c')
    .replace(/>/g, '\\u003e')
    .replace(/&/g, '\\u0026')
    .replace(/\u2028/g, '\\u2028')
    .replace(/\u2029/g, '\\u2029');
}

// A null token renders the page as other users get it: without the token.
export function renderPanel(page, token) {
  // A replacement function, so that "$" sequences in the token are taken literally.
  return page.replace(placeholder, () => tokenLiteral(token));
}

export async function readToken(dir) {
  return (await readFile(path.join(dir, '.cli-token'), 'utf8')).trim();
}

function textReply(res, status, message) {
  res.writeHead(status, {
    'Content-Type': 'text/plain; charset=utf-8',
    'X-Content-Type-Options': 'nosniff',
  });
  res.end(message + '\n');
}

// Starts the server and resolves to { url, close() }.
export function servePanel({ dir, daemon, page = defaultPageFile, addr = '127.0.0.1:0' }) {
  const [daemonHost, daemonPort] = splitAddr(daemon);
  const server = http.createServer(async (req, res) => {
    const pathname = req.url.split('?')[0];
    if (pathname === '/' && (req.method === 'GET' || req.method === 'HEAD')) {
      try {
        const body = renderPanel(await readFile(page, 'utf8'), await readToken(dir));
        res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
        res.end(req.method === 'HEAD' ? undefined : body);
      } catch (err) {
        textReply(res, 500, err.message);
      }
      return;
    }
    if (!pathname.startsWith('/api/')) {
      textReply(res, 404, '404 page not found');
      return;
    }
    const headers = { ...req.headers, host: daemon };
    const upstream = http.request(
      { host: daemonHost, port: daemonPort, method: req.method, path: req.url, headers },
      (answer) => {
        res.writeHead(answer.statusCode, answer.headers);
        answer.pipe(res);
      },
    );
    upstream.on('error', () => req.socket.destroy());
    req.pipe(upstream);
  });
  // Keep-alive connections would otherwise hide a stopped daemon behind a still-open proxy.
  server.keepAliveTimeout = 1000;
  const [host, port] = splitAddr(addr);
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => {
      const { address, port: bound } = server.address();
      resolve({
        url: `http://${address}:${bound}`,
        close: () => new Promise((done) => {
          server.closeAllConnections();
          server.close(() => done());
        }),
      });
    });
  });
}

function splitAddr(addr) {
  const at = addr.lastIndexOf(':');
  if (at < 0) throw new Error(`address without a port: ${addr}`);
  return [addr.slice(0, at), Number(addr.slice(at + 1))];
}

function parseArgs(argv) {
  const opts = {};
  for (let i = 0; i < argv.length; i += 2) {
    const key = argv[i].replace(/^--?/, '');
    if (!['dir', 'daemon', 'page', 'addr'].includes(key) || i + 1 >= argv.length) {
      throw new Error(`usage: serve-panel.mjs -dir <daemon dir> -daemon <host:port> [-page <file>] [-addr <host:port>]`);
    }
    opts[key] = argv[i + 1];
  }
  if (!opts.dir || !opts.daemon) throw new Error('-dir and -daemon are required');
  return opts;
}

if (process.argv[1] && import.meta.url === pathToFileURL(path.resolve(process.argv[1])).href) {
  try {
    const opts = parseArgs(process.argv.slice(2));
    const { url } = await servePanel(opts);
    console.log(`panel ${url} (page ${opts.page || defaultPageFile}, daemon ${opts.daemon})`);
  } catch (err) {
    console.error(err.message);
    process.exit(1);
  }
}
